#!/usr/bin/env bash
# The interruption probe at a terminal made by script(1): Enter answers its wait; Ctrl-C typed
# at the terminal ends the wait as an interruption, and the probe ends as interrupted programs
# end on the system (on Windows: the console's Ctrl-C event). Arguments: script(1), the exit
# status an interrupted probe has here, then the command that runs the probe (an emulator's
# words before it, if any).
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
script_command=$1 interrupted_status=$2
shift 2
work=$(mktemp -d) || exit 1
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# What the terminal shows, without its control sequences and line ends.
screen() { sed 's/\x1b\[[?0-9;]*[A-Za-z]//g; s/\r//g' "$work/screen"; }
# Whether the probe says it waits.
waits() { screen | grep -q waiting; }

# Runs the probe, waits until it waits, types the keys, and leaves its status in status.
run_typing() { # the command that runs the probe; the keys to type are in keys
  rm -f "$work/keys" "$work/screen"
  mkfifo "$work/keys"
  # With job control on, the background job keeps SIGINT as it is: a shell without it would
  # have the job ignore SIGINT, and the probe, rightly, would keep ignoring it.
  set -m
  # exec: the shell that script(1) starts (the user's $SHELL, dash when it is /bin/sh) gives its
  # place to the probe. A shell left between them would be in the terminal's foreground group
  # too, take the Ctrl-C itself and end by it after the probe, hiding the probe's status.
  "$script_command" -qefc "exec $(printf '%q ' "$@")" /dev/null <"$work/keys" >"$work/screen" 2>&1 &
  pid=$!
  set +m
  exec 3>"$work/keys"
  wait_until 30 waits # a first start of Wine takes a while
  # The probe may say it waits a moment before its terminal takes single keys (Wine's console
  # switches the terminal to raw mode when it first reads; until then Enter arrives as a line
  # feed, which it takes for no key): Enter is typed again until the probe ends, up to 10 times.
  # Ctrl-C is typed once: it interrupts in either mode, and a second one could reach the probe
  # as a signal while it ends.
  local times=1 polls=300 # 30 s for the one Ctrl-C, 3 s for each Enter
  if [ "$keys" = '\r' ]; then
    times=10 polls=30
  fi
  for _ in $(seq "$times"); do
    printf '%b' "$keys" >&3
    for _ in $(seq "$polls"); do
      kill -0 "$pid" 2>/dev/null || break 2
      sleep 0.1
    done
  done
  exec 3>&-
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "the probe ended after the keys" "$(screen)"
  fi
  wait "$pid"
  status=$?
  pid=
}

# Wine's server kills a process with SIGKILL when it has not left a second after its last thread
# ended; on a loaded machine a probe that had already ended, with its status, can meet it. This
# test sends no SIGKILL, so a run ended by one says nothing of the probe: it is run again.
run_until_not_killed() { # the command that runs the probe
  local tries
  for tries in 1 2 3; do
    run_typing "$@"
    [ "$status" -ne 137 ] && return
    echo "note: run $tries ended by a SIGKILL from outside the test; running it again"
  done
}

keys='\r'
run_until_not_killed "$@"
check --seen "$(screen)" "Enter answers the wait" has_line "$(screen)" key
check "the probe then ends normally" equal "$status" 0

keys='\003'
run_until_not_killed "$@"
check --seen "$(screen)" "Ctrl-C at the terminal interrupts the wait" \
  matches "$(screen)" '^(\^C)?interrupted$' # after the terminal's echo of the key
check --seen "status $status; $(screen)" "the probe ends as interrupted, status $interrupted_status" \
  equal "$status" "$interrupted_status"

# The probe busy in a call that never looks at the interruption: the first Ctrl-C is recorded
# only, and a second later the probe says that another one stops it at once; the second ends it
# at once, with its kept line, as interrupted.
notice='kald12-update: finishing the USB call under way before stopping; interrupt again to stop at once'
# Wine's console breaks the line at the terminal's 80 columns.
notice_shown() { screen | tr -d '\n' | grep -qF "$notice"; }
ended() { ! kill -0 "$pid" 2>/dev/null; }
run_busy() { # the command that runs the probe
  rm -f "$work/screen"
  set -m
  "$script_command" -qefc "exec $(printf '%q ' "$@" busy)" /dev/null <"$work/keys" >"$work/screen" 2>&1 &
  pid=$!
  set +m
  exec 3>"$work/keys"
  wait_until 30 waits
  printf '\003' >&3
  wait_until 5 notice_shown
  told=$?
  printf '\003' >&3
  wait_until 5 ended
  exec 3>&-
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    fail "the busy probe ended at the second Ctrl-C" "$(screen)"
  fi
  wait "$pid"
  status=$?
  pid=
}
rm -f "$work/keys"
mkfifo "$work/keys"
for tries in 1 2 3; do
  run_busy "$@"
  [ "$status" -ne 137 ] && break
  echo "note: run $tries ended by a SIGKILL from outside the test; running it again"
done
check --seen "$(screen)" "a first Ctrl-C not honoured within a second is followed by the notice" \
  test "$told" -eq 0
check --seen "$(screen)" "the second Ctrl-C ends the busy probe with its kept line" \
  matches "$(screen)" '^(\^C)*Interrupted: the probe was busy\.$' 
check --seen "$(screen)" "the busy probe never got to its end" \
  not matches "$(screen)" 'never stopped' 
check --seen "status $status; $(screen)" "the busy probe ends as interrupted, status $interrupted_status" \
  equal "$status" "$interrupted_status"

finish
