#!/usr/bin/env bash
# formweb's benchmarks: builds formweb's library, formput and web_bench
# (Release, in build/bench), generates the full-size store once (shared with
# run.sh, in build/bench/data), copies it (the saves write to it) and runs
# web_bench on the copy. Options go to web_bench: --rounds N (timed requests
# per answer, default 300), --requests N (of each load run, default 4000).
# Then web_attack runs formweb itself on the copy beside hostile clients
# (about 80 s; WEB_ATTACK_SECONDS=N for another length per scenario).
# The tables are printed and also written to build/bench/web-results.md.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFORMSTORE_TESTS=OFF -DFORMSTORE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target formput formlist formweb web_bench web_attack >/dev/null
data="$build/data"
if [ ! -f "$data/bench.json" ]; then
  python3 "$root/bench/gen_store.py" "$data" >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$data/full/." "$work/"
cp "$data/bench.json" "$work/"
mkdir -p "$work/user"
"$build/bench/web_bench" "$work" "$build/bin/formput" "$@" | tee "$build/web-results.md"
echo | tee -a "$build/web-results.md"
"$build/bench/web_attack" "$build/bin/formweb" "$work" --seconds "${WEB_ATTACK_SECONDS:-8}" | tee -a "$build/web-results.md"
