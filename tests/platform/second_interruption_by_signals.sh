#!/usr/bin/env bash
# The interruption probe, busy in a call that never looks at the interruption, in a process group
# of its own as a station starts each of its runs, and signalled by its parent as a station
# signals them: the second signal ends it at once with its kept line, by the first signal; a
# first signal that a second follows within the second says nothing more, one that stays alone
# for a second is followed by the notice on standard error. Arguments: the command that runs the
# probe (an emulator's words before it, if any; POSIX only).
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
probe=("$@")
work=$(mktemp -d) || exit 1
pid=
trap '[ -n "$pid" ] && kill -KILL -- "-$pid" 2>/dev/null; rm -rf "$work"' EXIT

notice='kald12-update: finishing the USB call under way before stopping; interrupt again to stop at once'
waits() { grep -qx waiting "$work/out"; }
# The probe has exited: it is gone, or a zombie that the shell has yet to reap.
ended() { [ ! -e "/proc/$pid/stat" ] || [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ]; }

# Starts the busy probe in a process group of its own, sends the first signal to the group, waits
# the given seconds, sends the second, and leaves the probe's status in status.
signal_twice() { # first signal, seconds between, second signal
  # The last case's "waiting" must not answer for this one's probe before it has its group.
  rm -f "$work/out" "$work/err"
  # A process group of its own, and SIGINT at its default: a shell without job control has its
  # background jobs ignore SIGINT, and the probe, rightly, would keep ignoring it. Not the shell's
  # own job control, whose reaping of a job that ends at once races with the waits below.
  python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setpgid(0, 0)
os.execvp(sys.argv[1], sys.argv[1:])' "${probe[@]}" busy >"$work/out" 2>"$work/err" </dev/null &
  pid=$!
  wait_until 10 waits || fail "the probe says it waits" "$(cat "$work/out" "$work/err")"
  kill "-$1" -- "-$pid"
  sleep "$2"
  kill "-$3" -- "-$pid"
  wait_until 5 ended || fail "the probe ends at the second signal" "$(cat "$work/out")"
  wait "$pid"
  status=$?
  pid=
}

signal_twice INT 1.5 INT
check --seen "$(cat "$work/out")" "two SIGINTs: the kept line on standard output" \
  equal "$(cat "$work/out")" "$(printf 'waiting\nInterrupted: the probe was busy.')"
check --seen "$(cat "$work/err")" "the first SIGINT, alone for a second, is followed by the notice" \
  equal "$(cat "$work/err")" "$notice"
check "two SIGINTs end it by SIGINT" equal "$status" 130

signal_twice TERM 0.2 HUP
check --seen "$(cat "$work/out")" "SIGTERM, then SIGHUP: the kept line" \
  has_line "$(cat "$work/out")" "Interrupted: the probe was busy."
check --seen "$(cat "$work/err")" "a second signal within the second: no notice" \
  equal "$(cat "$work/err")" ""
check "it ends by the first signal, SIGTERM" equal "$status" 143

finish
