#!/usr/bin/env bash
# Where the per-port lock goes when /run/lock cannot be written, and what the program does with
# a lock file that someone else put in a directory that everyone writes. Runs in a mount
# namespace of its own (a user namespace too, when not run as root), where /run, /run/lock and
# /tmp are fresh file systems of each case's making; the host's are not touched. Arguments: the
# command that runs the lock probe (an emulator's words before it, if any).
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"

if [ "${KALD12_LOCK_PLACES_INSIDE:-}" != yes ]; then
  namespace=(unshare --mount)
  unshare --mount true 2>/dev/null || namespace=(unshare --map-root-user --mount)
  "${namespace[@]}" true 2>/dev/null || skip "no mount namespace can be made here"
  KALD12_LOCK_PLACES_INSIDE=yes exec "${namespace[@]}" bash "$0" "$@"
fi

# The namespace's own /run holds the test's files and a copy of the probe, out of the places that
# the cases cover up: the build, and so the probe, may well lie under /tmp.
mount -t tmpfs -o mode=0755 kald12-run /run || { fail "cannot mount the test's /run"; finish; }
work=/run/kald12-lock-places
mkdir -p "$work" /run/lock
install -m 0755 "${!#}" "$work/probe"
probe=("${@:1:$#-1}" "$work/probe")
port=1-1
file=kald12-update-$port.lock
holder=
trap '[ -n "$holder" ] && kill -9 "$holder" 2>/dev/null' EXIT

# places TMP: a fresh /run/lock that cannot be written, and a fresh /tmp, "writable" (the
# sticky, world-writable directory a distribution makes), "read-only", or "open"
# (world-writable, not sticky: anyone could rename a lock file away there).
places() {
  umount -l /run/lock 2>/dev/null
  umount -l /tmp 2>/dev/null
  mount -t tmpfs -o mode=1777,ro kald12-run-lock /run/lock || return 1
  case $1 in
  writable) mount -t tmpfs -o mode=1777 kald12-tmp /tmp ;;
  open) mount -t tmpfs -o mode=0777 kald12-tmp /tmp ;;
  read-only) mount -t tmpfs -o mode=1777,ro kald12-tmp /tmp ;;
  esac
}

probe_once() { env -u XDG_RUNTIME_DIR "${probe[@]}" "$port" </dev/null 2>&1 | tr -d '\r'; }

# Starts a probe that holds the lock while its standard input (a fifo on fd 3) stays open.
start_holder() {
  rm -f "$work/keys" "$work/holder"
  mkfifo "$work/keys"
  env -u XDG_RUNTIME_DIR "${probe[@]}" "$port" <"$work/keys" >"$work/holder" &
  holder=$!
  exec 3>"$work/keys"
  wait_until 30 test -s "$work/holder"
}
stop_holder() {
  exec 3>&-
  wait "$holder"
  holder=
}

# --- the cases ---------------------------------------------------------------------------------

# No /run/lock to write and no runtime directory: the lock goes to /tmp, where a second copy
# finds it busy; made with the umask of a private user, it can still be opened by every other.
places writable || { fail "cannot mount the test's /run/lock and /tmp"; finish; }
umask 077
start_holder
umask 022
check --seen "$(cat "$work/holder")" "without /run/lock and XDG_RUNTIME_DIR the lock is taken" \
  equal "$(tr -d '\r' <"$work/holder")" taken
check "it is in /tmp" test -f "/tmp/$file"
check "nothing was made in /run/lock" empty "$(ls -A /run/lock)"
check "a second probe on the same port finds it busy" equal "$(probe_once)" busy
check "made under umask 077, every user may open it (0644)" \
  equal "$(stat -c %a "/tmp/$file")" 644
stop_holder
check "once it is given back the next probe takes it" equal "$(probe_once)" $'taken\nreleased'

# With a runtime directory, that comes before /tmp, as it always did.
places writable
mkdir -m 0700 "$work/runtime"
check "with XDG_RUNTIME_DIR the lock is taken there" \
  equal "$(XDG_RUNTIME_DIR=$work/runtime "${probe[@]}" "$port" </dev/null | tr -d '\r')" \
  $'taken\nreleased'
check "in the runtime directory, not in /tmp" test -f "$work/runtime/$file" -a ! -e "/tmp/$file"

# A file that was there before is locked as it is: never emptied.
places writable
echo "someone's words" >"/tmp/$file"
check "a lock file that was there is used" equal "$(probe_once)" $'taken\nreleased'
check "and not truncated" equal "$(cat "/tmp/$file")" "someone's words"

# What another user could have put at the lock's name in /tmp instead of a lock file.
echo "precious" >"$work/target"
lock_file_traps=(symlink fifo hard_link)
for trap_kind in "${lock_file_traps[@]}"; do
  places writable
  case $trap_kind in
  symlink) ln -s "$work/target" "/tmp/$file" ;;
  fifo) mkfifo "/tmp/$file" ;;
  hard_link) echo x >/tmp/other && ln /tmp/other "/tmp/$file" ;;
  esac
  outcome=$(timeout 20 env -u XDG_RUNTIME_DIR "${probe[@]}" "$port" </dev/null | tr -d '\r')
  check --seen "$outcome" "a $trap_kind at the lock's name: no lock, the place named" \
    matches "$outcome" "^unavailable: /tmp/$file: "
done
check "the symlink's target was left as it was" equal "$(cat "$work/target")" precious

# A lock file of another user is used: it may be that user's copy's lock. (Only root can make
# a file of another user here.)
places writable
if touch "/tmp/$file" && chown nobody "/tmp/$file" 2>/dev/null; then
  check "a lock file of another user is used" equal "$(probe_once)" $'taken\nreleased'
else
  echo "skipped: a lock file of another user (only root can make one)"
fi

# A /tmp in which anyone can rename files is no place for a lock; nor one that is read-only.
for tmp in open read-only; do
  places "$tmp"
  check "/tmp $tmp as well: the lock is unavailable, the places named" equal "$(probe_once)" \
    "unavailable: none of /run/lock, the runtime directory (XDG_RUNTIME_DIR) and /tmp can be written"
done

finish
