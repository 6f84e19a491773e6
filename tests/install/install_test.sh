#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER [FLAGS [TOOLCHAIN_FILE EMULATOR]]
# Installs the build into a temporary prefix and checks what an application developer
# gets: the files (and on Linux the SONAME), a C99 program built through
# find_package(Tz9SDK) and one built through pkg-config (both run), and the tree
# configured as a subproject. FLAGS (the build's sanitizer flags) are given to the
# programs, which load the library built with them. With a toolchain file the build is
# the Windows DLL: the programs are cross-compiled and run through EMULATOR (Wine).
set -euo pipefail
build=$1 src=$2 cc=$3 flags=${4:-} toolchain=${5:-} emulator=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }
cross=()
[ -n "$toolchain" ] && cross=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")

cmake --install "$build" --prefix "$prefix" >/dev/null
files=(include/Tz9SDK.h include/Tz9SDK_version.h lib/pkgconfig/tz9sdk.pc
       lib/cmake/Tz9SDK/Tz9SDKConfig.cmake lib/cmake/Tz9SDK/Tz9SDKConfigVersion.cmake)
if [ -n "$toolchain" ]; then
  files+=(bin/liblibTz9SDK.dll lib/liblibTz9SDK.dll.a)
  allowed='^./(include|lib)/|^./bin/liblibTz9SDK.dll$'
else
  files+=(lib/liblibTz9SDK.so.1.2.0)
  allowed='^./(include|lib)/'
fi
for f in "${files[@]}"; do [ -f "$prefix/$f" ] || fail "not installed: $f"; done
if [ -z "$toolchain" ]; then
  [ "$(readlink "$prefix/lib/liblibTz9SDK.so.1")" = liblibTz9SDK.so.1.2.0 ] || fail "no link liblibTz9SDK.so.1"
  [ "$(readlink "$prefix/lib/liblibTz9SDK.so")" = liblibTz9SDK.so.1 ] || fail "no link liblibTz9SDK.so"
  soname=$(objdump -p "$prefix/lib/liblibTz9SDK.so.1.2.0" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = liblibTz9SDK.so.1 ] || fail "SONAME is '$soname'"
fi
extra=$(cd "$prefix" && find . -type f | grep -v -E "$allowed" || true)
[ -z "$extra" ] || fail "installed beyond the library: $extra"
echo "installed: $(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')"

# Runs a built program: natively, or beside the DLL through the emulator.
run() {
  if [ -n "$toolchain" ]; then
    cp "$prefix/bin/liblibTz9SDK.dll" "$(dirname "$1")/"
    "$emulator" "$1"
  else
    LD_LIBRARY_PATH=$prefix/lib "$1"
  fi
}

# find_package
cmake -S "$src/tests/install/find_package" -B "$work/fp" "${cross[@]}" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/fp" >/dev/null || fail "find_package consumer did not build"
exe=$work/fp/consumer
[ -n "$toolchain" ] && exe=$exe.exe
run "$exe" || fail "find_package consumer failed"

# pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(pkg-config --modversion tz9sdk)" = 1.2.0 ] || fail "pkg-config version"
mkdir -p "$work/pc"
exe=$work/pc/consumer
[ -n "$toolchain" ] && exe=$exe.exe
# shellcheck disable=SC2046,SC2086
"$cc" -std=c99 -pedantic-errors -Wall -Wextra -Werror $flags "$src/tests/install/consumer.c" \
  $(pkg-config --cflags --libs tz9sdk) -o "$exe" || fail "pkg-config consumer did not build"
run "$exe" || fail "pkg-config consumer failed"

# add_subdirectory: the tree configures inside another project (the Windows one with
# the cJSON source the build already has: the tests may run without a network).
cjson=()
cjson_dir=$(sed -n 's/^TZ9_CJSON_SOURCE_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$cjson_dir" ] && cjson=(-DTZ9_CJSON_SOURCE_DIR="$cjson_dir")
cmake -S "$src/tests/install/subproject" -B "$work/sub" "${cross[@]}" "${cjson[@]}" -DTZ9_SOURCE_DIR="$src" >/dev/null \
  || fail "the tree does not configure as a subproject"
echo "install test passed"
