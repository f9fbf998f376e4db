#!/bin/bash
# Builds the Debian package from the build folder the tests run in (CPack
# installs what is built there; nothing is compiled again) into OUT-DIR.
#
# usage: build_package.sh CPACK BUILD-DIR OUT-DIR
set -euo pipefail
cpack="$1" build="$2" out="$3"
rm -rf "$out"
mkdir -p "$out"
cd "$build"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out"
debs=("$out"/formstore_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one package, found: ${debs[*]}" >&2; exit 1; }
echo "built ${debs[0]}"
