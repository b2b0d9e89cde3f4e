#!/usr/bin/env bash
# The emulator's own behaviour at its edges: its command line, what it passes through to the
# program, its statuses, and its clean-up when the run is cut short.
# Usage: emulator_edges.sh KALD12_EMU KALD12_UPDATE CASE
set -euo pipefail

emulator=$1 updater=$2 case=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work/tmp # the emulator's testbed folders land here
mkdir -p "$TMPDIR"
cd "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_status() {
  [ "$1" -eq "$2" ] || fail "exit status $1, not $2"
}
expect_one_line() { # FILE PATTERN: the emulator said one line, and it matches
  [ "$(wc -l <"$1")" -eq 1 ] || fail "$(wc -l <"$1") lines on standard error, not one: $(cat "$1")"
  grep -q -- "^kald12-emu: .*$2" "$1" || fail "standard error does not say '$2': $(cat "$1")"
}
expect_empty() {
  [ ! -s "$1" ] || fail "$1 is not empty: $(cat "$1")"
}
expect_no_testbed_left() {
  [ -z "$(ls -A "$TMPDIR")" ] || fail "left behind: $(ls -A "$TMPDIR")"
}
run() { # runs the emulator with the arguments given; sets status
  set +e
  "$emulator" "$@" >out 2>err
  status=$?
  set -e
}
# Waits until the emulator started as job $1 has its testbed, then a little for the program.
wait_for_testbed() {
  for _ in $(seq 100); do
    [ -n "$(ls -A "$TMPDIR")" ] && sleep 0.5 && return 0
    sleep 0.05
  done
  fail "no testbed appeared"
}

case $case in
help)
  run --help
  expect_status "$status" 0
  grep -q '^Usage: kald12-emu \[OPTIONS\] -- PROGRAM \[ARGS\]' out || fail "no usage line"
  grep -q -- '--fault KIND@WHERE' out || fail "the options are not listed"
  expect_empty err
  ;;
refused_arguments)
  for arguments in "--bogus -- true" "--fault melt@3 -- true" "--hw" "--touch 0 -- true" ""; do
    # shellcheck disable=SC2086 # the words are meant to be split
    run $arguments
    expect_status "$status" 125
    expect_one_line err "see kald12-emu --help"
    expect_empty out
  done
  ;;
missing_preload)
  export KALD12_EMU_PRELOAD=$work/missing/libumockdev-preload.so.0
  run -- touch ran
  expect_status "$status" 125
  expect_one_line err "preload library $KALD12_EMU_PRELOAD is missing"
  [ ! -e ran ] || fail "the program ran without the preload"
  expect_no_testbed_left
  ;;
missing_program)
  run -- "$work/no-such-program"
  expect_status "$status" 127
  expect_one_line err "cannot run $work/no-such-program"
  run -- "$work"
  expect_status "$status" 126
  expect_one_line err "cannot run $work"
  expect_no_testbed_left
  ;;
passes_status_and_streams_through)
  run -- sh -c 'read -r line; echo "out $line"; echo "err $line" >&2; exit 42' <<<"typed"
  expect_status "$status" 42
  [ "$(cat out)" = "out typed" ] || fail "standard output: $(cat out)"
  [ "$(cat err)" = "err typed" ] || fail "standard error: $(cat err)"
  expect_no_testbed_left
  ;;
terminal_stays_a_terminal)
  # script(1) gives the emulator a terminal; the program must see that same terminal.
  script -qec "'$emulator' -- sh -c 'test -t 0 && test -t 1 && echo on-a-terminal'" /dev/null \
    >out 2>err </dev/null || fail "script exited $?"
  grep -q on-a-terminal out || fail "the program did not get the terminal: $(cat out)"
  ;;
log_file_takes_the_messages)
  run -v --log emulator.log --start loader -- "$updater" hw 257 </dev/null
  expect_status "$status" 0
  grep -v '^kald12-update: this build carries stand-in images' err >program.err || true
  expect_empty program.err
  grep -q '^kald12-emu: module 1 on the bus at 1:5$' emulator.log || fail "log: $(cat emulator.log)"
  grep -q '^kald12-emu' out && fail "the emulator wrote into the program's output"
  ;;
reenumerates_at_a_new_address)
  # The program reaches its module at 1:6 after the reset; the device found at 1:5 is gone.
  run -v --log emulator.log --flash-out flash.bin -- "$updater" </dev/null
  expect_status "$status" 0
  grep -q '^Write complete. Reboot.$' out || fail "the update did not complete: $(cat out)"
  grep '^kald12-emu: module 1 ' emulator.log | sed -n 1,3p >bus.log
  printf '%s\n' "kald12-emu: module 1 on the bus at 1:5" \
    "kald12-emu: module 1 restarts, back in 300 ms" \
    "kald12-emu: module 1 on the bus at 1:6" | diff -u - bus.log >&2 ||
    fail "the module did not come back at a new address"
  ;;
killed_program)
  run -- sh -c 'kill -KILL $$'
  expect_status "$status" 137
  expect_empty err
  expect_no_testbed_left
  ;;
terminated_emulator)
  "$emulator" -- sh -c 'echo $$ >program.pid; exec sleep 30' >out 2>err &
  emulator_pid=$!
  wait_for_testbed
  kill -TERM "$emulator_pid"
  set +e
  wait "$emulator_pid"
  status=$?
  set -e
  expect_status "$status" $((128 + 15))
  expect_no_testbed_left
  if kill -0 "$(cat program.pid)" 2>/dev/null; then
    fail "the program outlived the emulator"
  fi
  ;;
ctrl_c_in_the_pause | ctrl_c_in_a_time_out)
  # Ctrl-C signals the whole foreground process group, as kill does here with job control on.
  set -m
  if [ "$case" = ctrl_c_in_the_pause ]; then
    "$emulator" -- "$updater" </dev/null >out 2>err &
  else
    "$emulator" --start loader --fault timeout@block=0,chunk=5 -- "$updater" hw 257 \
      </dev/null >out 2>err &
  fi
  group=$!
  set +m
  wait_for_testbed
  kill -INT -- "-$group"
  set +e
  wait "$group"
  status=$?
  set -e
  expect_status "$status" $((128 + 2))
  expect_no_testbed_left
  ;;
waits_without_spinning)
  # During the 2 s time-out libusb sleeps in poll() on the node; with a plain file as the node
  # it would spin on two cores instead.
  TIMEFORMAT='%U %S'
  { time run --start loader --fault timeout@block=0,chunk=0 -- "$updater" hw 257 </dev/null; } \
    2>cpu
  expect_status "$status" 1
  grep -q '^read error -7$' out || fail "no time-out: $(cat out)"
  read -r user system <cpu
  awk -v u="$user" -v s="$system" 'BEGIN { exit !(u + s < 0.5) }' ||
    fail "the run used ${user} s user and ${system} s system time for a 2 s wait"
  ;;
sends_every_uevent_itself)
  # umockdev sends an "add" of its own, before the node is ready, when it believes it runs
  # under its preload; its debug output would show it.
  G_MESSAGES_DEBUG=all run -- "$updater" </dev/null
  expect_status "$status" 0
  grep -q 'Write complete. Reboot.' out || fail "the update did not complete: $(cat out)"
  if grep -q 'sending uevent' err; then
    fail "umockdev sent uevents of its own: $(grep 'sending uevent' err)"
  fi
  ;;
*)
  echo "no case $case" >&2
  exit 2
  ;;
esac

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "$case: as expected"
