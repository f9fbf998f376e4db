#!/usr/bin/env bash
# One store on a GlusterFS volume replicated over three bricks, mounted by two
# clients, while bricks fail: the bricks' host names resolve to three
# loopback addresses in a namespace of their own (gluster_env.sh), and
# STRESS (the first argument, shared_store_stress) runs the shared-store
# stress (formput and formputs runs; formweb servers, one on each mount,
# with a formput process on each) with workers on both mounts while
# bricks.sh kills bricks with SIGKILL and starts them again as the store
# grows. After each run the self-heal is waited for; then the stress checks
# the store through both mounts (every acknowledged save once, formlist alike
# on both, formcheck without error) and bricks.sh compares the three bricks'
# copies of INFO, HEAD, DOC and H byte for byte.
#
# The second argument chooses the part:
#
#   bricks   restart: brick 1 killed, then started again (the volume as
#            created); two-bricks: brick 2 killed and started again, brick 3
#            killed as soon as brick 2 is back (its heal under way), then
#            started again (with cluster.post-op-delay-secs 0, see
#            docs/scaling.md)
#   quorum   two bricks down: the saves of every program and of a formweb
#            server on each mount must fail with status 74 or 75 (HTTP 500
#            or 503), nothing saved before is lost and the store is exact
#            once the bricks are back (QuorumLoss); then the stress while two
#            bricks go down in its middle and come back 5 s later, its runs
#            allowed to fail with status 74 or 75 only
#
# Exit status: 0 passed, 1 failed, 77 skipped (no root, FUSE, namespaces or
# GlusterFS here; the reason is printed).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
stress="${1:?usage: replica_test.sh STRESS-PROGRAM bricks|quorum}"
part="${2:?usage: replica_test.sh STRESS-PROGRAM bricks|quorum}"
source "$here/gluster_env.sh"
gluster_enter 840 "$0" "$@"

volume=formstore3
hosts=(formstore-brick1 formstore-brick2 formstore-brick3)
gluster_start "${hosts[@]}"
bricks=()
for i in 1 2 3; do
  mkdir -p "$work/brick$i"
  bricks+=("${hosts[i - 1]}:$work/brick$i")
done
volume_create "$volume" replica 3 "${bricks[@]}"
echo "cluster.quorum-type: $(gluster volume get "$volume" cluster.quorum-type | awk 'END { print $2 }')"
mount_volume "${hosts[0]}" "$volume" "$work/client1"
mount_volume "${hosts[1]}" "$volume" "$work/client2"
a=$work/client1
b=$work/client2
bricks_sh="bash $here/bricks.sh"

failed=0
# stress NAME EXPECT FILTER STEP...: the stress tests matching FILTER on a
# fresh store NAME, reached through both mounts, with `bricks.sh during
# VOLUME STEP...` beside the saves and `bricks.sh healed VOLUME` before the
# checks; then the bricks' copies of the store are compared.
stress() {
  local name=$1 expect=$2 filter=$3 started=$SECONDS dir
  shift 3
  echo "== $name: $*"
  mkdir -p "$a/$name"
  if ! FORMSTORE_STORES="$a/$name:$b/$name" FORMSTORE_STRESS_EXPECT="$expect" FORMSTORE_STRESS_SETTLE_MS=3000 \
    FORMSTORE_STRESS_DURING="$bricks_sh during $volume $*" \
    FORMSTORE_STRESS_BEFORE_CHECK="$bricks_sh healed $volume" \
    "$stress" --gtest_brief=1 --gtest_filter="$filter"; then
    echo "FAILED: $name"
    failed=1
  fi
  # The web stress makes its store in web/.
  for dir in "$name" "$name/web"; do
    [ -f "$a/$dir/INFO" ] || continue
    $bricks_sh same "$volume" "$dir" INFO HEAD DOC H || { echo "FAILED: $name: the bricks differ"; failed=1; }
  done
  echo "== $name: $((SECONDS - started)) s"
}

case $part in
  bricks)
    # The volume as created: one brick killed and started again.
    stress restart saved 'SharedStoreStress.*' docs 12 kill 1 docs 30 start
    stress restart-web saved 'SharedStoreWeb.*' docs 15 kill 1 docs 35 start
    # One brick killed and started again, another killed while the first one
    # heals, and started again.
    gluster --mode=script volume set "$volume" cluster.post-op-delay-secs 0 >/dev/null
    FORMSTORE_STRESS_ROUNDS=6 stress two-bricks saved 'SharedStoreStress.*' \
      docs 10 kill 2 docs 25 start kill 3 docs 55 start
    stress two-bricks-web saved 'SharedStoreWeb.*' docs 10 kill 2 docs 25 start kill 3 docs 50 start
    ;;
  quorum)
    echo "== quorum"
    started=$SECONDS
    if ! FORMSTORE_STORES="$a:$b" FORMSTORE_STRESS_SETTLE_MS=3000 \
      FORMSTORE_QUORUM_LOSE="$bricks_sh kill $volume 1 2" \
      FORMSTORE_QUORUM_REGAIN="$bricks_sh start $volume && $bricks_sh healed $volume" \
      "$stress" --gtest_brief=1 --gtest_filter='QuorumLoss.*'; then
      echo "FAILED: quorum"
      failed=1
    fi
    $bricks_sh same "$volume" quorum INFO HEAD DOC H || { echo "FAILED: quorum: the bricks differ"; failed=1; }
    echo "== quorum: $((SECONDS - started)) s"
    # Two bricks killed in the middle of the stress, started again 5 s later;
    # a worker pauses a second after a failed run.
    FORMSTORE_STRESS_ROUNDS=6 stress quorum-stress failures 'SharedStoreStress.*' \
      docs 14 kill 1 kill 3 sleep 5 start
    ;;
esac

exit $failed
