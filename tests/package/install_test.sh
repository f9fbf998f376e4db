#!/bin/bash
# Installs the Debian package into a throwaway root and checks it there as
# installed (installed.sh), then checks that the purge left nothing but the
# store and the user formweb.
#
# The throwaway root is this machine's own system seen through an overlay
# (every change goes to a tmpfs and vanishes with the test), in private
# mount and network namespaces: dpkg, adduser and the maintainer scripts run
# for real, formweb listens on the configuration's own 127.0.0.1:8080
# without meeting anything of the machine's, and nothing of the machine
# changes. It needs root and the overlay file system; without them it is
# skipped (status 77) with the reason.
#
# usage: install_test.sh OUT-DIR     (the folder of formstore_*.deb)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
skip() { echo "SKIPPED: $*"; exit 77; }

if [ "$1" != --inside ]; then
  deb="$(readlink -f "$(ls "$1"/formstore_*.deb)")"
  [ "$(id -u)" = 0 ] || skip "installing a package needs root"
  for tool in unshare dpkg chroot curl ip /usr/bin/python3; do
    command -v "$tool" >/dev/null || skip "$tool is missing"
  done
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || skip "no overlay file system"
  work="$(mktemp -d /tmp/formstore-install.XXXXXX)"
  status=0
  unshare --mount --net --propagation private -- "$0" --inside "$deb" "$work" || status=$?
  rmdir "$work"
  exit "$status"
fi
deb="$2"
work="$3"

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
mount -t tmpfs -o size=1g tmpfs "$work"
mkdir "$work/upper" "$work/work" "$work/root"
root="$work/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$root" \
  || skip "cannot mount an overlay of / here"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mkdir "$root/tmp/package" "$root/tmp/test"
mount --bind -o ro "$(dirname "$deb")" "$root/tmp/package"
cp "$here/installed.sh" "$here/run_unit.py" "$root/tmp/test/"
ip link set lo up

chroot "$root" /bin/bash /tmp/test/installed.sh "/tmp/package/$(basename "$deb")" /tmp/test

# What the install, the runs, the removal and the purge left in the root:
# only dpkg's own records and logs, the manual-page index, the user
# formweb (and only it) in the account files, and the store.
echo "== nothing left but the store and the user"
left="$(cd "$work/upper" && find . ! -type d | sed 's|^\./||' | grep -Ev \
  '^(var/lib/dpkg/|var/log/|var/cache/man/|var/cache/debconf/|var/lib/formweb/|etc/(passwd|group|shadow|gshadow)-?$|etc/\.pwd\.lock$)' || true)"
[ -z "$left" ] || fail "left after purge: $left"
dirs="$(cd "$work/upper" && find . -type d | sed 's|^\./||' | while read -r d; do [ -e "/$d" ] || echo "$d"; done \
  | grep -Ev '^(\.|var/lib/formweb(/.*)?)$' || true)"
[ -z "$dirs" ] || fail "folders left after purge: $dirs"
for f in passwd group shadow gshadow; do
  added="$(diff "/etc/$f" "$work/upper/etc/$f" 2>/dev/null | grep '^[<>]' || true)"
  if [ -n "$added" ] && grep -qv '^> formweb:' <<<"$added"; then fail "/etc/$f changed beyond the user formweb: $added"; fi
done
echo "install_test.sh: every check passed"
