#!/usr/bin/env bash
# Benchmarks of formexport and formimport: builds the programs (Release) in
# build/bench, generates the full-size stores once (build/bench/data, shared
# with run.sh), checks the round trip and times export and import side by
# side with formlist, formput and sqlite3. Options go to bench/transfer.py,
# for example --runs 5, --docs 20000, --sample 500. The table is printed and
# also written to build/bench/transfer-results.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
command -v sqlite3 >/dev/null || { echo "transfer.sh: sqlite3 is needed (apt-get install sqlite3)" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFORMSTORE_TESTS=OFF -DFORMSTORE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target formlist formput formexport formimport peakrss >/dev/null
exec python3 "$root/bench/transfer.py" --bin "$build/bin" --peakrss "$build/bench/peakrss" --data "$build/data" \
  --results "$build/transfer-results.md" "$@"
