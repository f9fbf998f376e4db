#!/bin/bash
# Checks what the Debian package holds, without installing it: the
# programs, the manual pages, the documentation and the example store, the
# service's unit and configuration file (a conffile), the maintainer
# scripts, and dependencies that cover every library the programs link.
#
# usage: package_contents.sh OUT-DIR SOURCE-DIR
set -euo pipefail
deb="$(ls "$1"/formstore_*.deb)"
source="$2"
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = formstore ] || fail "package name $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
depends="$(field Depends)"
echo "Depends: $depends"

# Every file of the package, as "mode owner path" (symlinks with their target).
dpkg-deb --contents "$deb" | awk '{ p = $6; if ($7 == "->") p = p " -> " $8; print $1, $2, p }' >"$tmp/contents"
has() { grep -qxF -- "$1" "$tmp/contents" || fail "the package lacks: $1"; }

programs=(formlist formput formputs formweb formcheck formexport formimport formedit)
for p in "${programs[@]}"; do has "-rwxr-xr-x root/root ./usr/bin/$p"; done
for page in formlist formput formweb formcheck formexport formimport formedit; do
  has "-rw-r--r-- root/root ./usr/share/man/man1/$page.1.gz"
done
has "lrwxrwxrwx root/root ./usr/share/man/man1/formputs.1.gz -> formput.1.gz"
for page in formstore formstore-forms; do has "-rw-r--r-- root/root ./usr/share/man/man5/$page.5.gz"; done
has "-rw-r--r-- root/root ./usr/share/doc/formstore/README.md"
for f in "$source"/docs/* "$source"/examples/invoices/*; do
  has "-rw-r--r-- root/root ./usr/share/doc/formstore/${f#"$source"/}"
done
has "-rw-r--r-- root/root ./usr/lib/systemd/system/formweb.service"
has "-rw-r--r-- root/root ./etc/formweb/formweb.conf"
outside="$(awk '{ print $3 }' "$tmp/contents" | grep -Ev '^\./(usr/(bin|share/(man|doc))|usr/lib/systemd/system|etc/formweb)(/|$)' | grep -vxF -e ./ -e ./usr/ -e ./usr/share/ -e ./usr/lib/ -e ./usr/lib/systemd/ -e ./etc/ || true)"
[ -z "$outside" ] || fail "files outside the expected folders: $outside"
owners="$(awk '$2 != "root/root"' "$tmp/contents")"
[ -z "$owners" ] || fail "files not root's: $owners"

# The control files: the conffile, and maintainer scripts that parse.
dpkg-deb --control "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/formweb/formweb.conf ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "no executable $script"
  sh -n "$tmp/control/$script" || fail "$script does not parse"
done
grep -q "adduser --system" "$tmp/control/postinst" || fail "postinst makes no system user"

# Each library a program links comes from a package named in Depends.
dpkg-deb --extract "$deb" "$tmp/root"
[[ ", $depends," == *", adduser,"* ]] || fail "adduser is not a dependency"
for p in "${programs[@]}"; do
  for lib in $(readelf -d "$tmp/root/usr/bin/$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    # awk reads to the end: leaving early would end ldconfig with SIGPIPE,
    # a failed pipeline under pipefail.
    path="$(ldconfig -p | awk -v lib="$lib" '$1 == lib && !found { print $NF; found = 1 }')"
    [ -n "$path" ] || fail "$p links $lib, which this machine does not have"
    owner="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null)" \
      || fail "no package holds $path"
    owner="${owner%%:*}"
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] || fail "$p links $lib of $owner, not in Depends"
  done
done
echo "package_contents.sh: $(wc -l <"$tmp/contents") entries, every check passed"
