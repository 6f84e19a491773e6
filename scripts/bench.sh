#!/usr/bin/env bash
# Usage: scripts/bench.sh [--quick]
# Runs every benchmark of the release build (build/release); --quick runs each
# case briefly, enough to see the figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
args=()
[ "${1:-}" = "--quick" ] && args=(--benchmark_min_time=0.05)
shopt -s nullglob
benches=("$root"/build/release/bin/*_bench)
[ ${#benches[@]} -gt 0 ] || { echo "no benchmarks built"; exit 0; }
for b in "${benches[@]}"; do
  echo "--- $(basename "$b")"
  "$b" "${args[@]}"
done
