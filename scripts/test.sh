#!/usr/bin/env bash
# Installs what is missing (scripts/deps.sh), then builds and runs every
# test: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short run of each
# fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-2}"

scripts/deps.sh test

echo "== release build and tests"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFORMSTORE_WERROR=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 600

# The slow suites (the browser, the GlusterFS volumes) run once, above:
# they test the pages and the shared volume, which the sanitizers add
# nothing to.
echo "== sanitizer build and tests (address, undefined)"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DFORMSTORE_SANITIZE=ON -DFORMSTORE_WERROR=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs" --timeout 900 -E "^(gluster_|formweb_browser$)"

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke runs"
  scripts/fuzz-smoke.sh
fi
