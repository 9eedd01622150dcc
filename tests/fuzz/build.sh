#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan + fuzzer) into
# build-fuzz/ (or $1). Needs: apt-get install clang libclang-rt-14-dev.
#   tests/fuzz/build.sh [outdir]
#   build-fuzz/fuzz_read_msg -max_total_time=180 build-fuzz/corpus/read_msg
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/obj"
CXX=${CXX:-clang++}
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=all
       -I"$root/tests/fuzz/compat" -I"$root/src"
       -DBOOST_ASIO_NO_DEPRECATED
       -DBOOST_JSON_NO_LIB -DBOOST_URL_NO_LIB -DFMT_HEADER_ONLY -Wall -Wextra)
libs=(-licuuc -licui18n -licudata -lcrypto)

compile() {  # source -> object
  local src=$1 obj="$out/obj/$(echo "${1#$root/}" | tr / _).o"
  "$CXX" "${flags[@]}" -c "$src" -o "$obj"
  echo "$obj"
}

base=($(compile "$root/src/base/error.cpp") $(compile "$root/src/base/text.cpp") $(compile "$root/src/base/hostport.cpp"))
names=($(compile "$root/src/names/subdomain.cpp") $(compile "$root/src/names/hostname.cpp"))
# Boost.JSON's compiled part, built with the same compiler and sanitizers.
printf '#include <boost/json/src.hpp>\n' > "$out/obj/boost_json.cpp"
proto=($(compile "$out/obj/boost_json.cpp")
       $(compile "$root/src/proto/json_util.cpp") $(compile "$root/src/proto/json_codec.cpp")
       $(compile "$root/src/proto/frame.cpp"))

link() {  # name source objects...
  local name=$1 src=$2; shift 2
  "$CXX" "${flags[@]}" -fsanitize=fuzzer "$src" "$@" "${libs[@]}" -o "$out/$name"
  echo "built $out/$name"
}
link fuzz_read_msg "$root/tests/fuzz/proto/fuzz_read_msg.cpp" "${proto[@]}" "${base[@]}"
link fuzz_stream_header "$root/tests/fuzz/proto/fuzz_stream_header.cpp" "${proto[@]}" "${base[@]}"
link fuzz_stream_header_quick "$root/tests/fuzz/proto/fuzz_stream_header_quick.cpp" "${proto[@]}" "${base[@]}"
link fuzz_normalize_hostname "$root/tests/fuzz/names/fuzz_normalize_hostname.cpp" "${names[@]}" "${base[@]}"
