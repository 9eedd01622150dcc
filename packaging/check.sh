#!/usr/bin/env bash
# Builds the Debian packages from a configured build folder and checks them
# without installing anything on this machine:
#   lintian reports no errors; the programs run from the unpacked packages;
#   systemd-analyze accepts the service unit (where systemd-analyze exists);
#   both manual pages render without warnings and list every command and flag
#   that --help shows; the bash completion loads the way bash-completion finds
#   it and completes "halvarin ht" to "http".
#
#   packaging/check.sh BUILD_DIR     (configured with -DCMAKE_INSTALL_PREFIX=/usr, built)
set -euo pipefail
build=$(cd "${1:?usage: packaging/check.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "packaging check: $*" >&2; exit 1; }

rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack failed"; }
debs=("$build"/packages/*.deb)
((${#debs[@]} == 2)) || fail "expected two packages, got: ${debs[*]}"
echo "packages: ${debs[*]##*/}"

lintian --allow-root --fail-on error "${debs[@]}" || fail "lintian reported errors"

root=$tmp/root
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$root"; done
bin=$root/usr/bin

version=$("$bin/halvarin" version) || fail "halvarin version failed"
[[ ${version%%$'\n'*} == "halvarin "* ]] || fail "unexpected version line: $version"
server_help=$("$bin/halvarin-server" --help) || fail "halvarin-server --help failed"
[[ $server_help == *"--authtoken-file"* ]] || fail "halvarin-server --help lists no flags"
echo "unpacked: ${version%%$'\n'*}"

unit=$root/usr/lib/systemd/system/halvarin-server.service
[[ -f $unit ]] || fail "no service unit in halvarin-server"
if command -v systemd-analyze >/dev/null; then
  # The unit names /usr/bin/halvarin-server; point it at the unpacked binary.
  mkdir "$tmp/unit"
  sed "s#/usr/bin/halvarin-server#$bin/halvarin-server#" "$unit" >"$tmp/unit/halvarin-server.service"
  if ! MANPATH=$root/usr/share/man systemd-analyze verify "$tmp/unit/halvarin-server.service" >"$tmp/verify.log" 2>&1 ||
    [[ -s $tmp/verify.log ]]; then
    cat "$tmp/verify.log"
    fail "systemd-analyze verify rejected the unit"
  fi
  echo "systemd-analyze verify: unit accepted"
else
  echo "systemd-analyze not found: unit not verified"
fi

# Renders a page; fails on warnings or an empty page.
render() {
  local out
  out=$(MANWIDTH=100 man --warnings -E UTF-8 -l "$1" 2>"$tmp/man.err") || fail "man -l $1 failed"
  [[ -s $tmp/man.err ]] && { cat "$tmp/man.err"; fail "man -l $1 warned"; }
  [[ -n $out ]] || fail "man -l $1 rendered nothing"
  printf '%s\n' "$out"
}
# Every word like --flag in a help text appears in the page.
has_flags() {
  local page=$1 help=$2 what=$3 f
  for f in $(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    grep -qF -- "$f" <<<"$page" || fail "$what: $f is in --help but not in the manual page"
  done
}
agent_page=$(render "$root/usr/share/man/man1/halvarin.1.gz")
server_page=$(render "$root/usr/share/man/man8/halvarin-server.8.gz")
has_flags "$server_page" "$server_help" "halvarin-server"
commands=$("$bin/halvarin" __complete "")
[[ -n $commands ]] || fail "halvarin lists no commands"
for c in $commands; do
  grep -qE "^ +halvarin $c( |$)" <<<"$agent_page" || fail "halvarin $c has no section in the manual page"
  has_flags "$agent_page" "$("$bin/halvarin" "$c" --help)" "halvarin $c"
  for s in $("$bin/halvarin" __complete "$c" ""); do
    grep -qE "^ +halvarin $c $s( |$)" <<<"$agent_page" || fail "halvarin $c $s has no section in the manual page"
    has_flags "$agent_page" "$("$bin/halvarin" "$c" "$s" --help)" "halvarin $c $s"
  done
done
echo "manual pages: both render, every command and flag of --help is in them"

# bash-completion loads completions on demand from XDG_DATA_DIRS; complete
# "halvarin ht" through the function it registers.
PATH=$bin:$PATH XDG_DATA_DIRS=$root/usr/share bash --norc --noprofile -c '
  set -u
  source /usr/share/bash-completion/bash_completion
  __load_completion halvarin || { echo "no completion found for halvarin"; exit 1; }
  spec=$(complete -p halvarin) || exit 1
  fn=$(sed -n "s/.*-F \([^ ]*\).*/\1/p" <<<"$spec")
  [[ -n $fn ]] || { echo "completion has no function: $spec"; exit 1; }
  COMP_WORDS=(halvarin ht); COMP_CWORD=1; COMP_LINE="halvarin ht"; COMP_POINT=${#COMP_LINE}; COMPREPLY=()
  "$fn" halvarin ht halvarin
  [[ "${COMPREPLY[*]}" == http ]] || { echo "halvarin ht completes to: ${COMPREPLY[*]:-nothing}"; exit 1; }
' || fail "bash completion"
for sh in bash:bash-completion/completions/halvarin zsh:zsh/vendor-completions/_halvarin \
  fish:fish/vendor_completions.d/halvarin.fish; do
  "$bin/halvarin" completion "${sh%%:*}" | cmp -s - "$root/usr/share/${sh#*:}" ||
    fail "the installed ${sh%%:*} completion differs from \"halvarin completion ${sh%%:*}\""
done
command -v zsh >/dev/null && { zsh -n "$root/usr/share/zsh/vendor-completions/_halvarin" || fail "zsh completion"; }
command -v fish >/dev/null && { fish -n "$root/usr/share/fish/vendor_completions.d/halvarin.fish" || fail "fish completion"; }
echo "bash completion: halvarin ht -> http"
echo "packaging check: passed"
