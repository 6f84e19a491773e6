#!/usr/bin/env bash
# Usage: scripts/test.sh [asan] [tsan] [windows] [bench]
# Builds and runs every test in each named configuration (all four when none is
# named): Linux ASan+UBSan, Linux TSan, the Windows build under Wine, and the
# benchmarks in a quick mode. Exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(asan tsan windows bench)
bash "$root/scripts/setup.sh" || exit 1

declare -A result
wine_up=""
stop_wine() { [ -n "$wine_up" ] && WINEPREFIX="$wine_up" wineserver -k 2>/dev/null; wine_up=""; }
trap stop_wine EXIT

start_wine() {
  local prefix=$1
  export WINEPREFIX=$prefix WINEDEBUG=-all
  unset DISPLAY
  mkdir -p "$prefix"
  # A persistent server and a booted prefix, detached from our pipes: otherwise
  # wine's background processes hold ctest's output open.
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot -i </dev/null >/dev/null 2>&1
  wine_up=$prefix
}

run_ctest() {
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --timeout 300 -j "${TZ9_JOBS:-$(nproc)}" "$@")
}

for config in "${configs[@]}"; do
  echo "=== $config"
  case "$config" in
    asan)
      export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
      bash "$root/scripts/build.sh" asan && run_ctest "$root/build/asan" ;;
    tsan)
      export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
      bash "$root/scripts/build.sh" tsan && run_ctest "$root/build/tsan" ;;
    windows)
      bash "$root/scripts/build.sh" windows && start_wine "$root/build/windows/wineprefix" \
        && run_ctest "$root/build/windows" --timeout 120 --repeat after-timeout:2
      rc=$?; stop_wine; (exit $rc) ;;
    bench)
      bash "$root/scripts/build.sh" release && bash "$root/scripts/bench.sh" --quick ;;
    *) echo "unknown configuration: $config" >&2; false ;;
  esac
  result[$config]=$?
done

echo "=== summary"
passed=0 failed=0
for config in "${configs[@]}"; do
  if [ "${result[$config]}" -eq 0 ]; then echo "$config: passed"; passed=$((passed + 1))
  else echo "$config: FAILED"; failed=$((failed + 1)); fi
done
echo "configurations: $passed passed, $failed failed"
[ $failed -eq 0 ]
