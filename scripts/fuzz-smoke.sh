#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and gives each a short run: first every saved
# reproducer of fuzz/regressions/<target>/ once, then a bounded fuzzing run
# from a copy of the seed corpus fuzz/corpus/<target>/. Fails on any crash,
# hang, leak, sanitizer report or broken invariant. Nothing is written into
# the source tree; a failing input is kept under <build>/artifacts/.
#
# Environment: FUZZ_SECONDS (run time per target, default 10), FUZZ_TIMEOUT
# (seconds after which one input counts as a hang, default 5), FUZZ_BUILD
# (build directory, default build/fuzz), FUZZ_TARGETS (names, default all),
# JOBS (build parallelism, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-10}"
timeout="${FUZZ_TIMEOUT:-5}"
build="${FUZZ_BUILD:-build/fuzz}"
jobs="${JOBS:-2}"
targets="${FUZZ_TARGETS:-form value_file formula selector store terminal input import}"

if ! command -v clang++ >/dev/null; then
  echo "fuzz-smoke: clang++ is needed to build the fuzz targets" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DFORMSTORE_FUZZ=ON -DFORMSTORE_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j"$jobs" --target "${build_targets[@]}"

work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
for t in $targets; do
  bin="$build/fuzz/fuzz_$t"
  regressions=(fuzz/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "== fuzz_$t: ${#regressions[@]} saved reproducer(s)"
    if ! "$bin" -timeout="$timeout" -rss_limit_mb=2048 "${regressions[@]}" >"$work/$t.replay.log" 2>&1; then
      tail -n 40 "$work/$t.replay.log" >&2
      failed+=("$t (reproducer)")
    fi
  fi

  echo "== fuzz_$t: ${seconds}s"
  mkdir -p "$work/corpus"
  cp -R "fuzz/corpus/$t" "$work/corpus/$t"
  if "$bin" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$t-" "$work/corpus/$t" >"$work/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$work/$t.log" | sed "s/^/   /" || true
  else
    tail -n 60 "$work/$t.log" >&2
    for a in "$work/$t-"*; do
      [ -e "$a" ] || continue
      cp "$a" "$artifacts/"
      echo "fuzz-smoke: failing input kept as $artifacts/$(basename "$a")" >&2
    done
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz-smoke: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz-smoke: all targets ran clean"
