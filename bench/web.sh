#!/usr/bin/env bash
# formweb's benchmarks: builds formweb's library, formput and web_bench
# (Release, in build/bench), generates the full-size store once (shared with
# run.sh, in build/bench/data), copies it (the saves write to it) and runs
# web_bench on the copy. Options go to web_bench: --rounds N (timed requests
# per answer, default 300), --requests N (of each load run, default 4000).
# With --save-rates [--saves N], only the rates of new documents saved by 1
# and 16 clients beside sqlite3 (N each run, default 200), on a store of
# 95000 documents (generated once, in build/bench/data-95000), which has
# room for them.
# Then web_attack runs formweb itself on the copy beside hostile clients
# (about 80 s; WEB_ATTACK_SECONDS=N for another length per scenario).
# The tables are printed and also written to build/bench/web-results.md
# (web-save-rates.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFORMSTORE_TESTS=OFF -DFORMSTORE_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target formput formlist formweb web_bench web_attack >/dev/null
data="$build/data" docs=99999
case " $* " in *" --save-rates "*) data="$build/data-95000" docs=95000 ;; esac
if [ ! -f "$data/bench.json" ]; then
  python3 "$root/bench/gen_store.py" "$data" --docs "$docs" >/dev/null
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$data/full/." "$work/"
cp "$data/bench.json" "$work/"
mkdir -p "$work/user"
case " $* " in *" --save-rates "*)
  cp "$data/store.sqlite" "$work/work.sqlite"
  "$build/bench/web_bench" "$work" "$build/bin/formput" "$@" | tee "$build/web-save-rates.md"
  exit 0 ;;
esac
"$build/bench/web_bench" "$work" "$build/bin/formput" "$@" | tee "$build/web-results.md"
echo | tee -a "$build/web-results.md"
"$build/bench/web_attack" "$build/bin/formweb" "$work" --seconds "${WEB_ATTACK_SECONDS:-8}" | tee -a "$build/web-results.md"
