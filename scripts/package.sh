#!/usr/bin/env bash
# Builds the Debian package of the programs, their manual pages, the docs,
# the example store and the formweb service: installs what the build needs
# (scripts/deps.sh build), builds in build/package without the tests, and
# prints the package's path. Install it with apt (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-2}"

scripts/deps.sh build
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFORMSTORE_TESTS=OFF >/dev/null
cmake --build build/package -j"$jobs"
(cd build/package && cpack -G DEB >/dev/null)
ls "$PWD"/build/package/formstore_*.deb
