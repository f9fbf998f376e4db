#!/usr/bin/env bash
# One store shared by two GlusterFS clients: starts glusterd, creates a
# one-brick volume whose brick host name resolves to a loopback address,
# mounts it twice and runs the shared-store stress (STRESS, the program given
# as the first argument: formput and formputs runs, then a formweb server on
# each mount) with workers on both mounts, once per volume setting
# of SETTINGS below. Everything runs in a private mount and network namespace
# (only the loopback interface, so the daemons reach nothing else) whose
# glusterd state, logs and sockets live in one temporary directory; the
# mounts, the clients, the brick and glusterd are stopped and the directory
# removed on every way out.
#
# With --bench, runs COMMAND instead, with the two mounts of the volume as
# it is created appended to its arguments (see bench/gluster_bench.py).
#
# Exit status: 0 passed, 1 failed, 77 skipped (no root, FUSE, namespaces or
# GlusterFS here; the reason is printed).
set -euo pipefail

stress="${1:?usage: gluster_test.sh STRESS-PROGRAM | --bench COMMAND [ARG ...]}"
skip() { echo "SKIPPED: $*"; exit 77; }

if [ -z "${FORMSTORE_GLUSTER_INSIDE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "not root: glusterd and FUSE mounts need root"
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  for c in glusterd gluster glusterfs unshare mountpoint timeout; do
    command -v "$c" >/dev/null || skip "$c is not installed (Debian: glusterfs-server, glusterfs-client)"
  done
  unshare -m -n true 2>/dev/null || skip "cannot make a mount and network namespace here"
  # The whole run is bounded; on the deadline the cleanup below still runs.
  exec timeout -k 20 "${FORMSTORE_GLUSTER_TIMEOUT:-400}" \
    env FORMSTORE_GLUSTER_INSIDE=1 unshare -m -n --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/formstore-gluster.XXXXXX)
volume=formstore
host=formstore-brick  # resolves to 127.0.0.2 inside the namespace
mounts=()

cleanup() {
  set +e
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  if [ -s "$work/glusterd.pid" ]; then
    timeout 30 gluster --mode=script volume stop "$volume" force >/dev/null 2>&1
  fi
  # Clients, brick and glusterd: every process started here left a pid file.
  local pids=()
  while IFS= read -r f; do
    p=$(cat "$f" 2>/dev/null)
    [[ "$p" =~ ^[0-9]+$ ]] && kill -0 "$p" 2>/dev/null && pids+=("$p")
  done < <(find "$work" -name '*.pid' 2>/dev/null)
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for _ in $(seq 50); do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && [ "$(ps -o stat= -p "$p")" != Z ] && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# glusterd's state, logs and sockets, and the host name of the brick, all
# private to this namespace.
mkdir -p "$work"/{lib,log,run,brick} /var/lib/glusterd /var/log/glusterfs /run/gluster
printf '127.0.0.1 localhost\n127.0.0.2 %s\n' "$host" >"$work/hosts"
ip link set lo up
mount --bind "$work/lib" /var/lib/glusterd
mount --bind "$work/log" /var/log/glusterfs
mount --bind "$work/run" /run/gluster
mount --bind "$work/hosts" /etc/hosts

glusterd -p "$work/glusterd.pid" || skip "glusterd does not start: $(tail -3 "$work"/log/glusterd.log 2>/dev/null)"
for _ in $(seq 100); do gluster volume list >/dev/null 2>&1 && break; sleep 0.1; done
gluster --mode=script volume create "$volume" "$host:$work/brick" force >/dev/null
gluster --mode=script volume start "$volume" >/dev/null

# mount_volume DIR [OPTION ...]: one more client of the volume on DIR.
mount_volume() {
  local dir=$1
  shift
  mkdir -p "$dir"
  glusterfs --volfile-server="$host" --volfile-id="$volume" -p "$dir.pid" "$@" "$dir" ||
    skip "the GlusterFS client cannot mount: $(tail -3 "$work"/log/*"$(basename "$dir")"*.log 2>/dev/null)"
  mounts+=("$dir")
  for _ in $(seq 100); do mountpoint -q "$dir" && [ -d "$dir/." ] && return 0; sleep 0.1; done
  skip "the FUSE mount of $dir did not come up"
}

# run_stress NAME EXPECT DIR-A DIR-B: the stress on a fresh store reached
# through DIR-A and DIR-B.
failed=0
run_stress() {
  local name=$1 expect=$2 a=$3 b=$4
  echo "== $name"
  mkdir -p "$a/$name"
  # The checks read through the caches, which hold what they read for a
  # second by default (quick-read, io-cache, md-cache, FUSE attributes).
  if ! FORMSTORE_STORES="$a/$name:$b/$name" FORMSTORE_STRESS_EXPECT="$expect" FORMSTORE_STRESS_SETTLE_MS=3000 \
    "$stress" --gtest_brief=1; then
    echo "FAILED: $name"
    failed=1
  fi
}

# The volume as created, mounted with the client's defaults.
mount_volume "$work/default1"
mount_volume "$work/default2"
if [ "$stress" = --bench ]; then
  shift
  "$@" "$work/default1" "$work/default2"
  exit
fi
run_stress default saved "$work/default1" "$work/default2"

# The client-side caches off and the kernel's caching of data, attributes and
# names off as well.
for option in write-behind io-cache read-ahead quick-read stat-prefetch open-behind readdir-ahead; do
  gluster --mode=script volume set "$volume" "performance.$option" off >/dev/null
done
gluster --mode=script volume set "$volume" performance.md-cache-timeout 0 >/dev/null
strict=(--direct-io-mode=enable --attribute-timeout=0 --entry-timeout=0)
mount_volume "$work/strict1" "${strict[@]}"
mount_volume "$work/strict2" "${strict[@]}"
run_stress strict saved "$work/strict1" "$work/strict2"

exit $failed
