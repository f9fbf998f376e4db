#!/usr/bin/env bash
# One store shared by two GlusterFS clients: starts glusterd, creates a
# one-brick volume whose brick host name resolves to a loopback address,
# mounts it twice and runs the shared-store stress (STRESS, the program given
# as the first argument: formput and formputs runs, then a formweb server on
# each mount) with workers on both mounts, once per volume setting
# of SETTINGS below. Everything runs in a private mount and network
# namespace (gluster_env.sh); the mounts, the clients, the brick and glusterd
# are stopped on every way out.
#
# With --bench, runs COMMAND instead, with the two mounts of the volume as
# it is created and two mounts of a volume replicated over three bricks
# (FORMSTORE_REPLICA_VOLUME, for bricks.sh) appended to its arguments (see
# bench/gluster_bench.py).
#
# Exit status: 0 passed, 1 failed, 77 skipped (no root, FUSE, namespaces or
# GlusterFS here; the reason is printed).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stress="${1:?usage: gluster_test.sh STRESS-PROGRAM | --bench COMMAND [ARG ...]}"
source "$here/gluster_env.sh"
gluster_enter 400 "$0" "$@"

volume=formstore
host=formstore-brick  # resolves to 127.0.0.2 inside the namespace
replica_hosts=(formstore-brick1 formstore-brick2 formstore-brick3)
if [ "$stress" = --bench ]; then
  gluster_start "$host" "${replica_hosts[@]}"
else
  gluster_start "$host"
fi
mkdir -p "$work/brick"
volume_create "$volume" "$host:$work/brick"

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
    "$stress" --gtest_brief=1 --gtest_filter='SharedStore*'; then
    echo "FAILED: $name"
    failed=1
  fi
}

# The volume as created, mounted with the client's defaults.
mount_volume "$host" "$volume" "$work/default1"
mount_volume "$host" "$volume" "$work/default2"
if [ "$stress" = --bench ]; then
  shift
  # And a volume replicated over three bricks, as created, mounted twice.
  replica=()
  for i in 1 2 3; do
    mkdir -p "$work/replica-brick$i"
    replica+=("${replica_hosts[i - 1]}:$work/replica-brick$i")
  done
  volume_create formstore3 replica 3 "${replica[@]}"
  mount_volume "${replica_hosts[0]}" formstore3 "$work/replica1"
  mount_volume "${replica_hosts[1]}" formstore3 "$work/replica2"
  FORMSTORE_REPLICA_VOLUME=formstore3 "$@" "$work/default1" "$work/default2" "$work/replica1" "$work/replica2"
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
mount_volume "$host" "$volume" "$work/strict1" "${strict[@]}"
mount_volume "$host" "$volume" "$work/strict2" "${strict[@]}"
run_stress strict saved "$work/strict1" "$work/strict2"

exit $failed
