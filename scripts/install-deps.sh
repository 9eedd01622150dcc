#!/usr/bin/env bash
# Installs everything halvarin needs to build and test, from Debian's packages only.
# Safe to run again: packages already present are left alone.
set -euo pipefail

pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libicu-dev zlib1g-dev libyaml-dev libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl openssl python3
)
# The inspector page's browser tests: Debian's Chromium (hexdump is their reference
# for the hex preview); node and npm from Debian unless a node with npm is installed.
if [[ "${HALVARIN_BROWSER:-1}" == 1 ]]; then
  pkgs+=(chromium bsdextrautils)
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then pkgs+=(nodejs npm); fi
fi
# Debian packages: dpkg-shlibdeps finds their dependencies; lintian, man,
# bash-completion and systemd-analyze check them.
if [[ "${HALVARIN_PACKAGING:-1}" == 1 ]]; then pkgs+=(dpkg-dev lintian man-db bash-completion systemd); fi
if [[ "${HALVARIN_FUZZ:-0}" == 1 ]]; then pkgs+=(clang libclang-rt-14-dev); fi
if [[ "${HALVARIN_INTEROP:-1}" == 1 ]]; then pkgs+=(golang-go golang-github-hashicorp-yamux-dev); fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
