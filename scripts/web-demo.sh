#!/usr/bin/env bash
# Builds formweb and serves a copy of the example store (examples/invoices)
# on http://127.0.0.1:8080/ (another address with --listen ADDR:PORT; every
# argument is passed on to formweb). New invoices can be numbered
# automatically from 5000. Ctrl-C stops the server; the copy is removed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" build
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j2 --target formweb formlist formput >/dev/null
store="$(mktemp -d)"
trap 'rm -rf "$store"' EXIT
cp -r "$root/examples/invoices/." "$store/"
mkdir -p "$store/user"
echo "Serving a copy of the example store ($store); open the address below. Ctrl-C stops." >&2
"$root/build/release/bin/formweb" --auto-number invoice=5000 "$@" "$store" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null; wait "$server"; rm -rf "$store"' EXIT INT TERM
wait "$server"
