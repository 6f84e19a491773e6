#!/usr/bin/env bash
# Usage: wine_run_test.sh RUNNER PROGRAM CASE
# Tests the Wine runner (cmake/wine-run.sh.in) with PROGRAM, the crash test program
# (support_selftest/crash_report_win_test.cpp). CASE is
#   a crash kind of that program (null-write, ...): every run of a crashing program
#     fails, and none is run again; repeated enough to beat Wine's status 0 for a crash
#     about one time in three;
#   retry: only a run in which none of the program's code ran is run again, with a
#     stand-in for Wine that ends its first runs as Wine may.
set -uo pipefail
runner=$1 program=$2 case=$3
fail() { echo "FAIL: $*"; exit 1; }
# Every run ends by itself well within this (a stop signal must not stop the runner).
limit=120

if [ "$case" != retry ]; then
  runs=12
  for run in $(seq "$runs"); do
    output=$(TZ9_TEST_CRASH_KIND=$case timeout "$limit" "$runner" "$program" \
      --gtest_also_run_disabled_tests --gtest_filter=CrashReportChild.DISABLED_Crash 2>&1)
    status=$?
    [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "run $run of $runs of a crash ($case) ended with status $status:
$output"
    case "$output" in *"TZ9 crash: "*) ;; *) fail "run $run: no crash report ($case):
$output" ;; esac
    case "$output" in *"running it again"*) fail "run $run: a crash was run again ($case):
$output" ;; esac
  done
  echo "$runs of $runs runs of a crash ($case) failed"
  exit 0
fi

# The stand-in for Wine: plays one step of FAKE_WINE_PLAN per call, in order
# (counted in its folder), the real Wine for the step "real".
fake=$(mktemp -d "$PWD/wine_run_test.XXXXXX") || exit 1
trap 'rm -rf "$fake"' EXIT
real_wine=$(command -v wine) || fail "no wine"
cat > "$fake/wine" <<'FAKE'
#!/usr/bin/env bash
dir=$(dirname "$0")
calls=$(($(cat "$dir/calls" 2>/dev/null || echo 0) + 1))
echo "$calls" > "$dir/calls"
read -r -a plan <<< "$FAKE_WINE_PLAN"
step=${plan[$((calls - 1))]:-${plan[-1]}}
case "$step" in
  real) exec "$REAL_WINE" "$@" ;;
  silent-fail) exit 66 ;;  # as Wine's 0xC0000142, the DLL initialisation failed
  silent-pass) exit 0 ;;
  no-process) echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2; exit 1 ;;
  marked-fail)
    started=${TZ9_WINE_RUN_STARTED#Z:}
    : > "${started//\\//}"
    exit 1 ;;
  said-fail) echo "a line"; exit 1 ;;
  wine-report) echo "wine: Unhandled page fault on write access to 0000000000000000 at address 0000000140001234 (thread 0024), starting debugger..." >&2; exit 0 ;;
  debugger-report) echo "Unhandled exception: page fault on write access to 0x0000000000000000 in 64-bit code (0x0000000140001234)."; exit 0 ;;
  stack-report) echo "0024:err:virtual:virtual_setup_exception stack overflow 1872 bytes addr 0x1700263d3 stack 0x10a08b0 (0x10a0000-0x10a1000-0x12a0000)" >&2; exit 0 ;;
  status-148) echo "a line"; exit 148 ;;  # 0xC0000094, an integer divided by zero
esac
exit 99
FAKE
chmod +x "$fake/wine"

# plan | the runner's status (0, "failed" for any other, or a number) | calls of Wine
cases=(
  "silent-fail real|0|2"
  "silent-fail silent-fail real|0|3"
  "silent-fail silent-fail silent-fail|failed|3"
  "no-process silent-fail real|0|3"
  "no-process no-process no-process|failed|3"
  "silent-pass silent-pass silent-pass|failed|3"
  "marked-fail real|failed|1"
  "said-fail real|failed|1"
  "wine-report real|failed|1"
  "debugger-report real|failed|1"
  "stack-report real|failed|1"
  "status-148 real|148|1"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r plan want calls_wanted <<< "$entry"
  rm -f "$fake/calls"
  output=$(PATH="$fake:$PATH" FAKE_WINE_PLAN=$plan REAL_WINE=$real_wine timeout "$limit" "$runner" "$program" \
    --gtest_also_run_disabled_tests --gtest_filter=CrashReportChild.DISABLED_Pass 2>&1)
  status=$?
  calls=$(cat "$fake/calls" 2>/dev/null || echo 0)
  case "$want" in
    failed) [ "$status" -ne 0 ] && [ "$status" -ne 124 ] ;;
    *) [ "$status" -eq "$want" ] ;;
  esac || fail "plan '$plan': status $status, not $want:
$output"
  [ "$calls" -eq "$calls_wanted" ] || fail "plan '$plan': Wine called $calls times, not $calls_wanted:
$output"
  echo "plan '$plan': status $status after $calls calls"
done
echo "the runner runs again only what never ran"
