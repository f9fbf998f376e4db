#!/usr/bin/env bash
# Builds the programs and runs them on a copy of the example store
# (examples/invoices), printing each command before its output.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j2 --target formlist formput formputs >/dev/null
bin="$root/build/release/bin"
store="$(mktemp -d)"
trap 'rm -rf "$store"' EXIT
cp -r "$root/examples/invoices/." "$store/"
mkdir -p "$store/user"
cd "$store"

show() { printf '\n$ %s\n' "$*"; "$@"; }

echo "Example store: invoices (a copy in $store)"
show "$bin/formlist" invoice 'h00|' 'h01|' 'h02|' 'h03|' 'h04|' 'h05|' 'd00|' 'd01|' 'd02|' 'd03|' 'd04'

# A new invoice, given by a front end as a value file: "H" + field number or
# "D" + line number + field number, then the value.
cat > new-invoice <<'VALUES'
H00000104
H0112122026
H02C0002
H0410
D0000P00300
D00022
D0100P00400
D01025
VALUES
export REMOTE_USER=ana
show "$bin/formput" invoice new-invoice

# An auto-numbered invoice (-N: key = base + record number); the new key is
# printed without a line end.
cat > numbered <<'VALUES'
H0114122026
H02C0003
H0420
D0000P00500
D00026
VALUES
show "$bin/formput" invoice numbered -N5000
echo

# Overlay mode (-O): only the values given replace stored ones. Invoice
# 000101 gets a third line.
cat > add-line <<'VALUES'
H00000101
D0200P00300
D02021
VALUES
show "$bin/formput" invoice add-line -O

# Replace mode: every field takes the value file's value (the VAT rate of
# invoice 000103 changes, its lines stay as given).
cat > replace <<'VALUES'
H00000103
H0107122026
H02C0003
H0410
D0000P00500
D00024
VALUES
show "$bin/formput" invoice replace

show "$bin/formlist" invoice 'h00|' 'h01|' 'h02|' 'h03|' 'h04|' 'h05|' 'd00|' 'd01|' 'd02|' 'd03|' 'd04'

echo
echo "Change log written by these runs:"
for f in user/*; do printf '\n== %s\n' "$f"; cat "$f"; done
