#!/usr/bin/env bash
# Usage: scripts/demo.sh [--pty]
# Builds a release build, starts a simulated network hub with three boxes of
# different recorder types on loopback, and runs the example application against
# it: it finds the boxes through the scan service, connects, acquires for ten
# seconds with a live line per box, prints statistics and disconnects.
# --pty runs the example on one simulated box on a pseudo-terminal instead.
# The library's log of the last run stays in build/demo/run/tz9_demo.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" demo
bin="$root/build/demo/bin"
if [ -x "$bin/tz9_demo" ]; then
  bash "$root/scripts/build.sh" demo >/dev/null
else
  # The first run compiles everything, which takes a while: show how far it is.
  echo "First run: building the library, the simulators and the demo into build/demo (about half a minute)..."
  if ! bash "$root/scripts/build.sh" demo | grep --line-buffered '^\['; then
    echo "the build failed" >&2
    exit 1
  fi
  echo "built; later runs start at once"
fi
work="$root/build/demo/run"
mkdir -p "$work"
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
trap stop_sim EXIT

if [ "${1:-}" = "--pty" ]; then
  "$bin/tz9_box_sim" --pty --type 101 --seconds 60 > "$work/sim.out" &
  sim_pid=$!
  for _ in $(seq 50); do grep -q '^box_info ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^pty //p' "$work/sim.out")
  info=$(sed -n 's/^box_info //p' "$work/sim.out")
  echo "simulated box on $port"
  (cd "$work" && "$bin/tz9_demo" --pty "$port" --box-info "$info" --seconds 10)
  stop_sim
else
  "$bin/tz9_hub_sim" --box 101 --box 104 --box 194 --seconds 120 > "$work/sim.out" &
  sim_pid=$!
  sleep 0.5
  cat "$work/sim.out"
  (cd "$work" && "$bin/tz9_demo" --boxes 3 --seconds 10)
  stop_sim
fi
