#!/usr/bin/env bash
# Usage: scripts/build.sh CONFIG [extra cmake args]
# Configures and builds one configuration into build/CONFIG:
#   asan     Linux debug with AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     Linux debug with ThreadSanitizer
#   release  Linux release with the tests and the benchmarks
#   sdk      Linux release of the library alone, for cmake --install (with
#            -DTZ9_INSTALL_SIMULATORS=ON also the two simulators)
#   demo     Linux release of the library, the simulators and the example only
#   windows  the DLL and the tests cross-compiled with mingw-w64 (run under Wine)
#   windows-release  the optimised, stripped DLL with its import library and the
#            examples, no tests; installed into build/windows-release/sdk
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=$1; shift
jobs=${TZ9_JOBS:-$(nproc)}
case "$config" in
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DTZ9_SANITIZE=asan) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DTZ9_SANITIZE=tsan) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DTZ9_BUILD_BENCH=ON) ;;
  sdk)     args=(-DCMAKE_BUILD_TYPE=Release -DTZ9_BUILD_TESTS=OFF -DTZ9_BUILD_TOOLS=OFF) ;;
  demo)    args=(-DCMAKE_BUILD_TYPE=Release -DTZ9_BUILD_TESTS=OFF) ;;
  windows) args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake") ;;
  windows-release) args=(-DCMAKE_BUILD_TYPE=Release -DTZ9_BUILD_TESTS=OFF -DTZ9_INSTALL_SIMULATORS=ON
                         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake") ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$config" "${args[@]}" "$@" >/dev/null
cmake --build "$root/build/$config" -j "$jobs"
if [ "$config" = windows-release ]; then
  cmake --install "$root/build/$config" --prefix "$root/build/$config/sdk" >/dev/null
fi
