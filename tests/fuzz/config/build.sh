#!/bin/sh
# Builds the config fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer. The project's CMake build uses g++, so these are
# built apart: tests/fuzz/config/build.sh [output directory]
# Run:  <out>/fuzz_config_load -max_total_time=180 -dict=tests/fuzz/config/yaml.dict <corpus dir> tests/fuzz/config/corpus/load
#       <out>/fuzz_server_url -max_total_time=180 <corpus dir> tests/fuzz/config/corpus/url
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${1:-$root/build-fuzz-config}
mkdir -p "$out/gen/version" "$out/obj"

# Build settings with their default values.
sed -e 's|@HALVARIN_VERSION@|0.0.0-fuzz|' \
    -e 's|@HALVARIN_DEFAULT_SERVER_URL@|wss://connect.halvarin.io/_halvarin/tunnel|' \
    -e 's|@HALVARIN_CONNECT_HOST@|connect.halvarin.io|' \
    -e 's|@HALVARIN_CONSOLE_HOST@|console.halvarin.io|' \
    -e 's|@HALVARIN_AUTHTOKEN_PREFIX@|hvat|' \
    -e 's|@HALVARIN_TICKET_PREFIX@|hvtk|' \
    -e 's|@HALVARIN_RESUME_PREFIX@|hvrs|' \
    -e 's|@[A-Z_]*@||g' "$root/src/version/build_info.h.in" > "$out/gen/version/build_info.h"

CXX=${CXX:-clang++}
flags="-std=c++2b -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=undefined -DBOOST_URL_NO_LIB
       -I$here/compat -I$root/src -I$out/gen"
objs=""
for src in "$root"/src/base/error.cpp "$root"/src/base/text.cpp "$root"/src/config/*.cpp; do
    obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ]; then
        echo "compile $src"
        $CXX $flags -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj"
    fi
    objs="$objs $obj"
done
for target in fuzz_config_load fuzz_server_url; do
    echo "link $target"
    $CXX $flags -fsanitize=fuzzer,address,undefined "$here/$target.cpp" $objs -o "$out/$target" \
        -lyaml -lboost_url -lcrypto -lfmt -licuuc
done
