#!/usr/bin/env bash
# Benchmarks: builds formlist, formput and formcheck (Release) in build/bench, generates
# the full-size stores once (kept in build/bench/data), checks formlist's
# listing against sqlite3's reading of the same files, and times formlist,
# formput, sqlite3 and cat side by side. Options go to bench/bench.py, for
# example --runs 7, --write-runs 21, --docs 20000, --no-check.
# The table is printed and also written to build/bench/results.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
"$root/scripts/deps.sh" bench
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFORMSTORE_TESTS=OFF -DFORMSTORE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target formlist formput formcheck peakrss append_floor >/dev/null
exec python3 "$root/bench/bench.py" --bin "$build/bin" --peakrss "$build/bench/peakrss" --data "$build/data" --results "$build/results.md" "$@"
