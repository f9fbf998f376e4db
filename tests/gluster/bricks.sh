#!/usr/bin/env bash
# The bricks of a replicated GlusterFS volume, inside the namespace that
# gluster_env.sh made (glusterd's pid files are in /run/gluster there):
#
#   bricks.sh kill VOLUME N...      kills brick N (1 is the first of
#                                   `gluster volume info`) with SIGKILL, as a
#                                   crash would, and waits until it is gone
#   bricks.sh start VOLUME          `gluster volume start VOLUME force`, then
#                                   waits until every brick is up and every
#                                   client of the volume mounted here is
#                                   connected to each
#   bricks.sh healed VOLUME         triggers the self-heal and waits until
#                                   `gluster volume heal VOLUME info` counts no
#                                   entry on any brick; fails on split brain
#   bricks.sh same VOLUME DIR FILE...
#                                   every brick's copy of DIR/FILE (DIR
#                                   relative to the volume's root) is the
#                                   same, byte for byte
#   bricks.sh during VOLUME STEP... the steps in order, STEP being one of
#                                   "docs N" (waits until the store in
#                                   $FORMSTORE_STRESS_STORE counts N
#                                   documents), "sleep S", "kill N",
#                                   "start", "healed"; each step is printed
#
# Every wait is bounded; a step that cannot be done ends the script with
# status 1 and the reason.
set -euo pipefail

die() { echo "bricks.sh: $*" >&2; exit 1; }

# The host:path of brick N of the volume.
brick() { gluster volume info "$1" | sed -n "s/^Brick$2: //p"; }

# The pid file that glusterd keeps for brick N.
pid_file() {
  local b host path
  b=$(brick "$1" "$2")
  [ -n "$b" ] || die "volume $1 has no brick $2"
  host=${b%%:*}
  path=${b#*:}
  echo "/run/gluster/vols/$1/$host${path//\//-}.pid"
}

alive() { [ -n "$(ps -o stat= -p "$1" 2>/dev/null | grep -v Z)" ]; }
# A process gone even from the process table: glusterd takes a zombie
# brick for a running one and would not start it again.
gone() { ! ps -p "$1" >/dev/null 2>&1; }

kill_bricks() {
  local volume=$1 n p
  shift
  for n in "$@"; do
    p=$(cat "$(pid_file "$volume" "$n")" 2>/dev/null) || die "no pid file for brick $n"
    alive "$p" || die "brick $n (pid $p) is not running"
    kill -9 "$p"
    local deadline=$((SECONDS + 30))
    until gone "$p" || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
    gone "$p" || die "brick $n (pid $p) does not go away"
  done
}

# The clients of the volume that must connect to every brick: its FUSE mounts
# here and the self-heal daemon.
expected_clients() { echo $(($(grep -c "^[^ ]*:$1 .* fuse.glusterfs " /proc/mounts) + 1)); }

# Tries `volume start force` up to three times, waiting up to 40 s each.
start_bricks() {
  local volume=$1 want n b count deadline
  want=$(expected_clients "$volume")
  for _ in $(seq 3); do
    gluster --mode=script volume start "$volume" force >/dev/null || true
    deadline=$((SECONDS + 40))
    while [ $SECONDS -lt $deadline ]; do
      n=0
      for b in $(gluster volume info "$volume" | sed -n 's/^Brick[0-9]*: //p'); do
        count=$(gluster volume status "$volume" "$b" clients 2>/dev/null | sed -n 's/^Clients connected : //p') || true
        [ "${count:-0}" -ge "$want" ] && n=$((n + 1))
      done
      [ "$n" = "$(gluster volume info "$volume" | sed -n 's/^Number of Bricks: .* = //p')" ] && return 0
      sleep 0.1
    done
  done
  gluster volume status "$volume" >&2
  die "the bricks of $volume do not all come up with $want clients each"
}

# The entries that `gluster volume heal VOLUME info` counts, brick by brick.
pending() { { gluster volume heal "$1" info 2>&1 || true; } | sed -n 's/^Number of entries: //p' | paste -sd/; }

wait_healed() {
  local volume=$1 info i=0 start=$SECONDS deadline=$((SECONDS + 120)) pending=
  gluster --mode=script volume heal "$volume" >/dev/null 2>&1 || true
  while [ $SECONDS -lt $deadline ]; do
    i=$((i + 1))
    info=$(gluster volume heal "$volume" info 2>&1) || true
    # The entries to heal as first counted, brick by brick.
    [ -n "$pending" ] || pending=$(sed -n 's/^Number of entries: //p' <<<"$info" | paste -sd/)
    if ! grep -q '^Status: [^C]' <<<"$info" && ! grep -q '^Number of entries: [^0]' <<<"$info" &&
      grep -q '^Number of entries: 0' <<<"$info"; then
      echo "[ bricks   ] healed in $((SECONDS - start)) s (entries to heal on each brick: $pending)"
      return 0
    fi
    if [ $((i % 20)) = 0 ]; then
      gluster --mode=script volume heal "$volume" >/dev/null 2>&1 || true
      if gluster volume heal "$volume" info split-brain 2>/dev/null | grep -q '^Number of entries in split-brain: [1-9]'; then
        gluster volume heal "$volume" info split-brain >&2
        die "split brain on $volume"
      fi
    fi
    sleep 0.2
  done
  echo "$info" >&2
  die "the self-heal of $volume does not end within 120 s"
}

same_on_bricks() {
  local volume=$1 dir=$2 f b first status=0
  shift 2
  local bricks=($(gluster volume info "$volume" | sed -n 's/^Brick[0-9]*: [^:]*://p'))
  for f in "$@"; do
    first="${bricks[0]}/$dir/$f"
    [ -f "$first" ] || die "no $dir/$f on ${bricks[0]}"
    for b in "${bricks[@]:1}"; do
      cmp "$first" "$b/$dir/$f" >&2 || status=1
    done
  done
  [ $status = 0 ] || die "the bricks' copies of $dir differ"
  echo "[ bricks   ] $dir: $* the same on the ${#bricks[@]} bricks"
}

# The documents that INFO counts (its first five bytes), read through a mount.
documents() { { head -c 5 "$1/INFO" 2>/dev/null || true; } | tr -d " "; }

during() {
  local volume=$1 store=${FORMSTORE_STRESS_STORE:?the store directory} n start=$SECONDS
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      docs)
        local deadline=$((SECONDS + 120))
        while n=$(documents "$store") && [ "${n:-0}" -lt "$2" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
        [ "${n:-0}" -ge "$2" ] || die "the store did not reach $2 documents in 120 s"
        echo "[ bricks   ] $((SECONDS - start)) s: $n documents"
        shift 2
        ;;
      sleep)
        sleep "$2"
        shift 2
        ;;
      kill)
        kill_bricks "$volume" "$2"
        echo "[ bricks   ] $((SECONDS - start)) s: brick $2 killed"
        shift 2
        ;;
      start)
        start_bricks "$volume"
        echo "[ bricks   ] $((SECONDS - start)) s: bricks started, clients connected; entries to heal: $(pending "$volume")"
        shift
        ;;
      healed)
        wait_healed "$volume"
        shift
        ;;
      *) die "unknown step $1" ;;
    esac
  done
}

command=${1:?usage: bricks.sh kill|start|healed|same|during VOLUME ...}
volume=${2:?usage: bricks.sh $command VOLUME ...}
shift 2
case $command in
  kill) kill_bricks "$volume" "$@" ;;
  start) start_bricks "$volume" ;;
  healed) wait_healed "$volume" ;;
  same) same_on_bricks "$volume" "$@" ;;
  during) during "$volume" "$@" ;;
  *) die "unknown command $command" ;;
esac
