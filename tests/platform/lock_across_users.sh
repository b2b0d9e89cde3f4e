#!/usr/bin/env bash
# The per-port lock between copies of different users, where /run/lock is root's 0755 (systemd's
# default): a user's copy with a runtime directory of its own and another user's copy without
# one exclude each other, and root's copy, also from a mount namespace of its own; the lock
# makes no file in /run/lock, /tmp or the runtime directory, and a lock file of the earlier
# versions is left alone. Runs as root, in a mount and network namespace of its own, where /run
# and /tmp are fresh file systems and the port names are the test's alone; the host's are not
# touched. Arguments: the command that runs the lock probe (an emulator's words before it, if
# any).
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"

if [ "${KALD12_LOCK_USERS_INSIDE:-}" != yes ]; then
  [ "$(id -u)" -eq 0 ] || skip "two users' copies and a /run/lock of root's 0755 need root"
  command -v setpriv >/dev/null || skip "no setpriv (Debian package util-linux)"
  unshare --mount --net true 2>/dev/null || skip "no mount and network namespace can be made here"
  KALD12_LOCK_USERS_INSIDE=yes exec unshare --mount --net bash "$0" "$@"
fi

# The namespace's /run holds the test's files and a copy of the probe that both users may run:
# the build may lie where they cannot, or under /run or /tmp, which the fresh file systems hide,
# so the probe is opened before they are mounted.
exec {probe_file}<"${!#}" || { fail "cannot read the probe ${!#}"; finish; }
mount -t tmpfs -o mode=0755 kald12-run /run || { fail "cannot mount the test's /run"; finish; }
mount -t tmpfs -o mode=1777 kald12-tmp /tmp || { fail "cannot mount the test's /tmp"; finish; }
mkdir -m 0755 /run/lock /run/user
work=/run/kald12-lock-users
mkdir -m 0755 "$work"
cat <&"$probe_file" >"$work/probe" && chmod 0755 "$work/probe"
exec {probe_file}<&-
probe=("${@:1:$#-1}" "$work/probe")
readonly desk=64101 cron=64102 # two users: one in a desktop session, one from cron
runtime=/run/user/$desk
mkdir -m 0700 "$runtime"
chown "$desk:$desk" "$runtime"
declare -A holder_pid holder_fd
end_holders() {
  local pid
  for pid in "${holder_pid[@]}"; do kill -9 "$pid" 2>/dev/null; done
}
trap 'end_holders' EXIT

# as USER COMMAND...: the command as that user, with the runtime directory of a session (the
# desktop user's) or none (the cron user's), or as root without one.
as() {
  local user=$1
  shift
  case $user in
  root) env -u XDG_RUNTIME_DIR "$@" ;;
  desk) XDG_RUNTIME_DIR=$runtime setpriv --reuid=$desk --regid=$desk --clear-groups "$@" ;;
  cron) env -u XDG_RUNTIME_DIR setpriv --reuid=$cron --regid=$cron --clear-groups "$@" ;;
  esac
}

# start_holder USER PORT: that user's probe holds the port's lock while its input stays open.
start_holder() {
  local user=$1 port=$2 fd
  rm -f "$work/$user.keys" "$work/$user.out"
  mkfifo "$work/$user.keys"
  (
    for fd in "${holder_fd[@]}"; do exec {fd}>&-; done
    as "$user" "${probe[@]}" "$port"
  ) <"$work/$user.keys" >"$work/$user.out" 2>&1 &
  holder_pid[$user]=$!
  exec {fd}>"$work/$user.keys"
  holder_fd[$user]=$fd
  wait_until 30 test -s "$work/$user.out"
}
stop_holder() {
  local fd=${holder_fd[$1]}
  exec {fd}>&-
  wait "${holder_pid[$1]}" 2>/dev/null
  unset "holder_pid[$1]" "holder_fd[$1]"
}
said() { tr -d '\r' <"$work/$1.out"; }
probe_as() { as "$1" "${probe[@]}" "$2" </dev/null 2>&1 | tr -d '\r'; }

check "/run/lock is root's, 0755: no other user may make a file there" \
  equal "$(stat -c '%U %a' /run/lock)" "root 755"

# The desktop user's copy holds the port: the cron user's, root's and root's in a mount namespace
# of its own are refused.
start_holder desk 1-1
check --seen "$(said desk)" "the desktop user's copy, with its runtime directory, takes 1-1" \
  equal "$(said desk)" taken
check "the cron user's copy, without a runtime directory, finds it busy" \
  equal "$(probe_as cron 1-1)" busy
check "root's copy finds it busy" equal "$(probe_as root 1-1)" busy
check "a copy in a mount namespace of its own finds it busy" \
  equal "$(unshare --mount "${probe[@]}" 1-1 </dev/null | tr -d '\r')" busy
# What the lock does not cover: a network namespace of its own, as a container may have.
check "a copy in a network namespace of its own does not see it" \
  equal "$(unshare --net "${probe[@]}" 1-1 </dev/null | tr -d '\r')" $'taken\nreleased'

# And the other way round: the cron user's copy holds a port, the desktop user's is refused.
start_holder cron 1-2
check --seen "$(said cron)" "the cron user's copy takes 1-2" equal "$(said cron)" taken
check "the desktop user's copy finds 1-2 busy" equal "$(probe_as desk 1-2)" busy
stop_holder cron
check "once the cron user's copy has ended, the desktop user's takes 1-2" \
  equal "$(probe_as desk 1-2)" $'taken\nreleased'
stop_holder desk
check "once the desktop user's copy has ended, the cron user's takes 1-1" \
  equal "$(probe_as cron 1-1)" $'taken\nreleased'

check "no file was made in /run/lock" empty "$(ls -A /run/lock)"
check "nor in /tmp" empty "$(ls -A /tmp)"
check "nor in the runtime directory" empty "$(ls -A "$runtime")"

# A lock file that an earlier version left in /run/lock, even one still locked, is no part of
# the lock: it is neither used nor changed.
echo "earlier" >/run/lock/kald12-update-1-3.lock
exec {old_lock}</run/lock/kald12-update-1-3.lock
flock --exclusive "$old_lock"
check "an earlier version's lock file does not hold the port" \
  equal "$(probe_as cron 1-3)" $'taken\nreleased'
check "and is left as it was" equal "$(cat /run/lock/kald12-update-1-3.lock)" earlier
exec {old_lock}<&-

finish
