#!/bin/bash
# Runs inside a throwaway root (see install_test.sh): installs the package
# with dpkg, runs each installed program on the installed example store,
# reads the manual pages, runs formweb with the installed unit's command
# line and configuration, stops it as systemd would, then removes and
# purges the package. Each step prints what it checks; the first failure
# ends the run.
#
# usage: installed.sh PACKAGE.deb TEST-DIR
set -euo pipefail
deb="$1"
here="$2"
step() { printf '== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
export LC_ALL=C.UTF-8 MANWIDTH=80 DEBIAN_FRONTEND=noninteractive
programs=(formlist formput formputs formweb formcheck formexport formimport formedit)

step "install"
dpkg -i "$deb" || fail "dpkg -i failed"
[ "$(dpkg-query -W -f '${Status}' formstore)" = "install ok installed" ] || fail "formstore is not installed"

step "the system user formweb and its store directory"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd formweb) || fail "no user formweb"
[ "$uid" -lt 1000 ] || fail "formweb is not a system user (uid $uid)"
[ "$home" = /var/lib/formweb ] || fail "formweb's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "formweb's shell is $shell"
getent group formweb >/dev/null || fail "no group formweb"
[ "$(stat -c %U:%G:%a /var/lib/formweb)" = formweb:formweb:750 ] || fail "/var/lib/formweb is $(stat -c %U:%G:%a /var/lib/formweb)"

step "the unit: installed, disabled, verified"
unit=/usr/lib/systemd/system/formweb.service
conf=/etc/formweb/formweb.conf
[ -f "$unit" ] || fail "no $unit"
[ -f "$conf" ] || fail "no $conf"
! ls /etc/systemd/system/*/formweb.service 2>/dev/null || fail "the unit is enabled"
enabled="$(systemctl is-enabled formweb.service 2>&1 || true)"
[ "$enabled" = disabled ] || fail "systemctl is-enabled says: $enabled"
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze (Debian package systemd) is missing: the unit is not verified"
elif verify="$(systemd-analyze verify "$unit" 2>&1)"; then
  [ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
  # The hardening as systemd rates it, from 0 (nothing exposed) to 10 (no
  # protection): at most 2 (the threshold counts in tenths).
  exposure="$(systemd-analyze security --offline=yes --threshold=20 "$unit" 2>&1)" \
    || fail "the unit's hardening: $(tail -1 <<<"$exposure")"
  tail -1 <<<"$exposure"
else
  fail "systemd-analyze verify: $verify"
fi
[ -d /run/systemd/system ] || echo "skipped: no systemd runs here, so the unit's sandbox is not tried; formweb runs below with the unit's user, settings and command line"

step "every program runs from its installed path"
for p in "${programs[@]}"; do
  [ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not /usr/bin/$p"
  out="$("/usr/bin/$p" --help 2>&1)" || fail "$p --help failed: $out"
  grep -q "usage" <<<"$out" || fail "$p --help shows no usage: $out"
done

step "the manual pages, by name"
for page in formlist formput formputs formweb formcheck formexport formimport formedit "5 formstore" "5 formstore-forms"; do
  # shellcheck disable=SC2086
  path="$(man -w $page)" || fail "man finds no page $page"
  [[ "$path" == /usr/share/man/* ]] || fail "man $page is $path"
  # shellcheck disable=SC2086
  warnings="$(man --warnings $page 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man $page warns: $warnings"
done
page="$(man -l /usr/share/man/man1/formput.1.gz)"
grep -q "^NAME" <<<"$page" || fail "man -l formput.1.gz shows no NAME"
page="$(man formputs)"
grep -Eq "formput, +formputs +- +insert" <<<"$page" || fail "man formputs does not lead to formput's page"

step "the example store: a listing, a save, a check"
store=/var/lib/formweb
cp -r /usr/share/doc/formstore/examples/invoices/. "$store/"
mkdir "$store/user"
chown -R formweb:formweb "$store"
cd "$store"
listing="$(formlist invoice 'h00|' 'h02|' d00)"
grep -q "^000101|C0001Hardware Corner Ltd Leeds *|P00100$" <<<"$listing" || fail "unexpected listing: $listing"
printf 'H00000104\nH0112122026\nH02C0002\nH0410\nD0000P00300\nD00022\n' >/tmp/new-invoice
REMOTE_USER=ana formput invoice /tmp/new-invoice >/dev/null || fail "formput failed"
listing="$(formlist invoice 'h00|' d00)"
grep -q "^000104|P00300" <<<"$listing" || fail "the saved invoice is not listed: $listing"
check="$(formcheck invoice)" || fail "formcheck: $check"
grep -q "^summary: errors 0" <<<"$check" || fail "formcheck: $check"
[ "$(formexport invoice | wc -l)" -eq 4 ] || fail "formexport does not give 4 documents"
chown -R formweb:formweb "$store"

step "formweb as the unit runs it"
printf 'secret\n' | formweb --add-user ana /etc/formweb/users || fail "formweb --add-user failed"
[ "$(stat -c %U:%a /etc/formweb/users)" = root:600 ] || fail "the users file is $(stat -c %U:%a /etc/formweb/users)"
/usr/bin/python3 "$here/run_unit.py" "$unit" >/tmp/url 2>/tmp/formweb.log &
runner=$!
for _ in $(seq 100); do [ -s /tmp/url ] && break; sleep 0.1; done
url="$(cat /tmp/url)"
[ "$url" = "http://127.0.0.1:8080/" ] || { cat /tmp/formweb.log; fail "formweb printed '$url'"; }
[ "$(curl -s -o /dev/null -w '%{http_code}' "${url}api/forms")" = 401 ] || fail "formweb answers without sign-in"
forms="$(curl -s -u ana:secret "${url}api/forms")"
[ "$forms" = '["invoice"]' ] || fail "GET /api/forms: $forms"
status="$(curl -s -o /tmp/created -w '%{http_code}' -u ana:secret -H 'Content-Type: application/json' \
  -d '{"header": {"h00": "000105", "h01": "14122026", "h02": "C0003", "h04": "7"}, "lines": [{"line": 0, "fields": {"d00": "P00100", "d02": "2"}}]}' \
  "${url}api/forms/invoice/documents")"
[ "$status" = 201 ] || fail "POST a document: $status $(cat /tmp/created)"
ls user/ana* >/dev/null 2>&1 || fail "no change log of ana"
[ "$(stat -c %U "$(ls user/ana* | head -1)")" = formweb ] || fail "the change log is not formweb's"
kill -TERM "$runner"
code=0
wait "$runner" || code=$?
[ "$code" = 0 ] || { cat /tmp/formweb.log; fail "formweb ended with status $code after SIGTERM"; }
grep -q "SIGTERM, stopping after the requests under way" /tmp/formweb.log || fail "no clean stop in the log"
[ ! -e /run/formweb ] || fail "the runtime directory is left"
listing="$(formlist invoice h00 d00)"
grep -q "^000105P00100" <<<"$listing" || fail "the document saved through formweb is not listed: $listing"

step "remove: the programs go, the configuration stays"
dpkg -r formstore || fail "dpkg -r failed"
for p in "${programs[@]}"; do [ ! -e "/usr/bin/$p" ] || fail "/usr/bin/$p is left"; done
[ ! -e "$unit" ] || fail "the unit is left"
[ ! -e /usr/share/man/man1/formlist.1.gz ] || fail "a manual page is left"
[ ! -e /usr/share/doc/formstore ] || fail "the documentation is left"
[ -f "$conf" ] || fail "dpkg -r removed the configuration file"

step "purge: the configuration goes, the store and the user stay"
dpkg -P formstore || fail "dpkg -P failed"
[ ! -e /etc/formweb ] || fail "/etc/formweb is left: $(ls -A /etc/formweb)"
[ -z "$(dpkg-query -W -f '${Status}' formstore 2>/dev/null)" ] || fail "dpkg still knows formstore"
grep -q "^000105" <(tr -d '\n' <"$store/H" | fold -w6) || fail "the store lost a document"
getent passwd formweb >/dev/null || fail "the user formweb was removed"
echo "installed.sh: every check passed"
