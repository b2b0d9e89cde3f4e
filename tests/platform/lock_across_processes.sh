#!/usr/bin/env bash
# The per-port lock between processes: while one probe holds a port's lock, another finds it busy
# and the lock of another port free; once the holder gives it back, or is killed, the next probe
# takes it. Arguments: the command that runs the lock probe (an emulator's words before it, if
# any).
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
probe=("$@")
work=$(mktemp -d) || exit 1
port=kald12-test-$$ # a port name no module has
holder=
# On Linux the lock files stay where the program made them (/run/lock); these test ports' go.
trap '[ -n "$holder" ] && kill -9 "$holder" 2>/dev/null; rm -rf "$work"
  rm -f /run/lock/kald12-update-"$port".lock /run/lock/kald12-update-"$port"-other.lock' EXIT

# Starts a probe that holds the port's lock while its standard input (a fifo) stays open, and
# waits until it says how taking the lock went. Sets holder; the fifo is held open on fd 3.
start_holder() {
  rm -f "$work/keys" "$work/holder"
  mkfifo "$work/keys"
  "${probe[@]}" "$port" <"$work/keys" >"$work/holder" &
  holder=$!
  exec 3>"$work/keys"
  wait_until 30 test -s "$work/holder" # a first start of Wine takes a while
}
probe_once() { "${probe[@]}" "$1" </dev/null | tr -d '\r'; }

start_holder
check --seen "$(cat "$work/holder")" "the first probe takes the lock" \
  equal "$(tr -d '\r' <"$work/holder")" taken
check "a second probe finds it busy" equal "$(probe_once "$port")" busy
check "the lock of another port is free" equal "$(probe_once "$port-other")" $'taken\nreleased'

exec 3>&- # the holder's input ends: it gives the lock back
wait "$holder"
holder=
check --seen "$(cat "$work/holder")" "the holder gives it back" \
  equal "$(tr -d '\r' <"$work/holder")" $'taken\nreleased'
check "then the next probe takes it" equal "$(probe_once "$port")" $'taken\nreleased'

start_holder
kill -9 "$holder"
wait "$holder" 2>/dev/null
holder=
exec 3>&-
check "a killed holder leaves no lock behind" equal "$(probe_once "$port")" $'taken\nreleased'

finish
