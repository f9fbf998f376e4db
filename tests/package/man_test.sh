#!/bin/bash
# Checks the manual pages the build made from docs/: each renders with
# man(1) without a warning, has the sections a manual page has (NAME that
# apropos can index, SYNOPSIS for a program, DESCRIPTION), carries no
# Markdown left over from its docs page, and refers only to pages that
# exist.
#
# usage: man_test.sh MAN-DIR PAGE...     (PAGE: formlist.1, formstore.5, ...)
set -euo pipefail
dir="$1"
shift
export LC_ALL=C.UTF-8 MANWIDTH=80
failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
command -v man >/dev/null || { echo "SKIPPED: man (Debian package man-db) is missing"; exit 77; }

pages=" $* "
for page in "$@"; do
  file="$dir/$page"
  [ -f "$file" ] || { fail "$page was not made"; continue; }
  name="${page%.*}"
  section="${page##*.}"
  warnings="$(man --warnings -l "$file" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "$page: man warns: $warnings"
  text="$(man -l "$file" 2>/dev/null)"
  whatis="$(lexgrog "$file" 2>&1)" || fail "$page: lexgrog finds no NAME: $whatis"
  [[ "$whatis" == *": \"$name"*" - "?* ]] || fail "$page: NAME reads $whatis"
  for heading in NAME DESCRIPTION "SEE ALSO"; do
    grep -qx "$heading" <<<"$text" || fail "$page: no $heading section"
  done
  if [ "$section" = 1 ]; then
    grep -A1 -x SYNOPSIS <<<"$text" | grep -q "^ *$name " || fail "$page: SYNOPSIS does not show the command"
  fi
  # Markdown that the conversion should have turned into text: link syntax,
  # code fences, links to docs pages by file name.
  leftover="$(grep -nE '\]\(|^ *```|(^|[^/])\b[a-z-]+\.md\b' <<<"$text" || true)"
  [ -z "$leftover" ] || fail "$page: Markdown left over: $leftover"
  # Every page it refers to (name(section) in bold, as SEE ALSO lists them).
  for ref in $(sed -n '/^SEE ALSO$/,/^[A-Z]/p' <<<"$text" | grep -oE '[a-z][a-z-]*\([0-9]\)' | sort -u); do
    target="${ref%(*}.${ref#*(}"
    target="${target%)}"
    [[ "$pages" == *" $target "* ]] || fail "$page: refers to $ref, which is not made"
  done
done
[ "$failures" = 0 ] || exit 1
echo "man_test.sh: $# pages, every check passed"
