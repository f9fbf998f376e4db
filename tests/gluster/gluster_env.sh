# Sourced by the GlusterFS tests (gluster_test.sh, replica_test.sh): a
# private mount and network namespace (only the loopback interface, so the
# daemons reach nothing else) in which glusterd runs with its state, logs and
# sockets in one temporary directory ($work), brick host names resolving to
# loopback addresses, and the clients mounted there. Everything started here
# leaves a pid file under $work; the mounts, the clients, the bricks and
# glusterd are stopped and $work removed on every way out.
#
# The sourcing script calls gluster_enter "$@" first (it runs the script
# again inside the namespace, bounded by FORMSTORE_GLUSTER_TIMEOUT seconds,
# or ends it with status 77 and the reason where root, FUSE, namespaces or
# GlusterFS are missing), then gluster_start HOST... and makes its volumes.

skip() { echo "SKIPPED: $*"; exit 77; }

# gluster_enter SECONDS SCRIPT ARG...: outside the namespace, runs SCRIPT
# again inside a new one, bounded by SECONDS (FORMSTORE_GLUSTER_TIMEOUT
# overrides it); inside, returns.
gluster_enter() {
  local seconds=$1
  shift
  [ -n "${FORMSTORE_GLUSTER_INSIDE:-}" ] && return 0
  [ "$(id -u)" = 0 ] || skip "not root: glusterd and FUSE mounts need root"
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  for c in glusterd gluster glusterfs unshare mountpoint timeout; do
    command -v "$c" >/dev/null || skip "$c is not installed (Debian: glusterfs-server, glusterfs-client)"
  done
  unshare -m -n true 2>/dev/null || skip "cannot make a mount and network namespace here"
  # On the deadline the cleanup below still runs.
  exec timeout -k 20 "${FORMSTORE_GLUSTER_TIMEOUT:-$seconds}" \
    env FORMSTORE_GLUSTER_INSIDE=1 unshare -m -n --propagation private bash "$@"
}

work=
mounts=()
volumes=()

gluster_cleanup() {
  set +e
  [ -n "$work" ] || return 0
  cd /
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; done
  if [ -s "$work/glusterd.pid" ]; then
    for v in "${volumes[@]}"; do timeout 30 gluster --mode=script volume stop "$v" force >/dev/null 2>&1; done
  fi
  # Clients, bricks, the self-heal daemon and glusterd: every process started
  # here left a pid file.
  local pids=() p f alive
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
trap gluster_cleanup EXIT
trap 'exit 1' INT TERM

# gluster_start HOST...: glusterd's state, logs and sockets private to this
# namespace; HOST number i resolves to 127.0.0.(i+1).
gluster_start() {
  work=$(mktemp -d /tmp/formstore-gluster.XXXXXX)
  mkdir -p "$work"/{lib,log,run} /var/lib/glusterd /var/log/glusterfs /run/gluster
  printf '127.0.0.1 localhost\n' >"$work/hosts"
  local i=2 h
  for h in "$@"; do
    printf '127.0.0.%d %s\n' $i "$h" >>"$work/hosts"
    i=$((i + 1))
  done
  ip link set lo up
  mount --bind "$work/lib" /var/lib/glusterd
  mount --bind "$work/log" /var/log/glusterfs
  mount --bind "$work/run" /run/gluster
  mount --bind "$work/hosts" /etc/hosts
  glusterd -p "$work/glusterd.pid" || skip "glusterd does not start: $(tail -n 3 "$work"/log/glusterd.log 2>/dev/null)"
  for _ in $(seq 100); do gluster volume list >/dev/null 2>&1 && return 0; sleep 0.1; done
  skip "glusterd does not answer: $(tail -n 3 "$work"/log/glusterd.log 2>/dev/null)"
}

# volume_create VOLUME ARG...: gluster volume create VOLUME ARG... force, then
# starts it.
volume_create() {
  local v=$1
  shift
  gluster --mode=script volume create "$v" "$@" force >/dev/null
  volumes+=("$v")
  gluster --mode=script volume start "$v" >/dev/null
}

# mount_volume HOST VOLUME DIR [OPTION ...]: one more client of VOLUME on DIR,
# its volume file fetched from HOST.
mount_volume() {
  local host=$1 volume=$2 dir=$3
  shift 3
  mkdir -p "$dir"
  glusterfs --volfile-server="$host" --volfile-id="$volume" -p "$dir.pid" "$@" "$dir" ||
    skip "the GlusterFS client cannot mount: $(tail -n 3 "$work"/log/*"$(basename "$dir")"*.log 2>/dev/null)"
  mounts+=("$dir")
  for _ in $(seq 100); do mountpoint -q "$dir" && [ -d "$dir/." ] && return 0; sleep 0.1; done
  skip "the FUSE mount of $dir did not come up"
}
