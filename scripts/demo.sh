#!/usr/bin/env bash
# Builds the programs and runs them on a copy of the example store
# (examples/invoices), printing each command before its output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j2 --target formlist formput formputs >/dev/null
bin="$root/build/release/tools"
store="$(mktemp -d)"
trap 'rm -rf "$store"' EXIT
cp -r "$root/examples/invoices/." "$store/"
mkdir -p "$store/user"
cd "$store"

show() { printf '\n$ %s\n' "$*"; "$@"; }

echo "Example store: invoices (a copy in $store)"
show "$bin/formlist" invoice 'h00|' 'h01|' 'h02|' 'h03|' 'h04|' 'h05|' 'd00|' 'd01|' 'd02|' 'd03|' 'd04'
