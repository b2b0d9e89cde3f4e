#!/usr/bin/env bash
# The emulator's own behaviour at its edges: its command line, what it passes through to the
# program, its statuses, and its clean-up when the run is cut short.
# Usage: emulator_edges.sh KALD12_EMU KALD12_UPDATE CASE, with KALD12_FIRMWARE_DIR (the images)
# and KALD12_USB_PROBE (a second libusb program) in the environment.
set -euo pipefail

emulator=$1 updater=$2 case=$3
firmware=${KALD12_FIRMWARE_DIR:-}
probe=${KALD12_USB_PROBE:-}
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
  expect_empty err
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
stall_at_the_reset)
  # A reset stalls its own write (it has no reply): the module stays where it is, operative, and
  # is back to work at the next request.
  run -v --log emulator.log --request-log requests.log --flash-out flash.bin --fault stall@2 \
    -- "$updater" </dev/null
  grep -q '^write error -9$' out || fail "the reset's write did not stall: $(cat out)"
  grep -q '^kald12-emu: module 1 stalls request 2 (operative reset 0 2)$' emulator.log ||
    fail "log: $(cat emulator.log)"
  [ "$(sed -n 3p requests.log)" = "1 operative version 0 2" ] ||
    fail "the module did not stay operative after the stalled reset: $(sed -n 1,4p requests.log)"
  # Two restarts: the reset sent again, into the loader, and the last one, after the write.
  [ "$(grep -c 'restarts, back in' emulator.log)" -eq 2 ] ||
    fail "$(grep -c 'restarts, back in' emulator.log) restarts, not 2: the stalled reset counted"
  ;;
short_write)
  # The module takes half of chunk 5 of block 2: the transfer completes with 32 bytes moved,
  # and what the module wrote of that block is not the image.
  run -v --log emulator.log --request-log requests.log --flash-out flash.bin --start loader \
    --fault short-write@block=2,chunk=5 -- "$updater" hw 257 </dev/null
  grep -q '^kald12-emu: module 1 takes 32 of the 64 bytes of request 147$' emulator.log ||
    fail "log: $(cat emulator.log)"
  [ "$(sed -n 147p requests.log)" = "1 loader data-send 300 32" ] ||
    fail "request 147 was logged as '$(sed -n 147p requests.log)'"
  if cmp -s -n $((3 * 4096)) flash.bin "$firmware/image_hw_1_1.bin"; then
    fail "block 2 holds the image though the module took only half a chunk of it"
  fi
  ;;
leaves_the_bus_late)
  # After its reset the module stays at 1:5 for 1.5 s, answering from its loader, then comes
  # back at 1:6 after the usual 300 ms.
  run -v --log emulator.log --leave-delay 1500 -- sh -c \
    '"$0" reset 1-2; "$0" versions 1-2 1 >answer; "$0" list >during; sleep 2.5; "$0" list >after' \
    "$probe"
  expect_status "$status" 0
  [ "$(cat answer)" = "ff00 0100 0101" ] || fail "the old device answered: $(cat answer)"
  [ "$(cat during)" = "1-2 1:5" ] || fail "while it stayed, the bus showed: $(cat during)"
  [ "$(cat after)" = "1-2 1:6" ] || fail "afterwards the bus showed: $(cat after)"
  grep -q '^kald12-emu: module 1 stays on the bus at 1:5 for 1500 ms$' emulator.log ||
    fail "log: $(cat emulator.log)"
  ;;
two_programs_on_one_module)
  # Two copies at once: one claims the module and writes it, the other is refused the claim
  # (busy), as by a real kernel; neither loses its connection to the emulator. Each waits at its
  # first prompt until its input ends, 2 s on, so that both hold the module at once.
  for _ in 1 2 3; do
    run --flash-out flash.bin -- sh -c \
      'sleep 2 | "$0" >first.out 2>&1 & sleep 2 | "$0" >second.out 2>&1 & wait' "$updater"
    expect_status "$status" 0
    expect_empty err
    tail -qn1 first.out second.out | sort >ends
    printf '%s\n' "Failed to interface device" "Write complete. Reboot." | diff -u - ends >&2 ||
      fail "the two copies ended so (above)"
    cmp -s flash.bin "$firmware/image_hw_1_1.bin" || fail "the flash is not the image"
    if grep -q 'ioctl socket' first.out second.out; then
      fail "a copy lost its connection to the emulator"
    fi
  done
  ;;
programs_on_three_modules)
  # Three modules with a flash and a request log each; the program updates module 1 while two
  # probes ask the others, each at its port. No module hears from a program aimed elsewhere.
  run --flash-out flash-1.bin --request-log requests-1.log \
    --module --flash-out flash-2.bin --request-log requests-2.log \
    --module --flash-out flash-3.bin --request-log requests-3.log -- sh -c \
    '"$0" </dev/null >program.out & "$1" versions 1-2 30 >probe-2 & "$1" versions 1-1 20 >probe-3
     wait' "$updater" "$probe"
  expect_status "$status" 0
  grep -q '^Write complete. Reboot.$' program.out || fail "the update: $(cat program.out)"
  cmp -s flash-1.bin "$firmware/image_hw_1_1.bin" || fail "module 1's flash is not the image"
  [ "$(grep -c . requests-1.log)" -eq 2804 ] || fail "module 1: $(grep -c . requests-1.log) requests"
  for module in 2 3; do
    expected=$((module == 2 ? 30 : 20))
    if [ "$(grep -c "^$module operative version 0 2$" "requests-$module.log")" -ne "$expected" ] ||
      [ "$(grep -c . "requests-$module.log")" -ne "$expected" ]; then
      fail "module $module received: $(sort "requests-$module.log" | uniq -c)"
    fi
    [ "$(grep -c . "probe-$module")" -eq "$expected" ] || fail "probe $module: $(cat "probe-$module")"
    [ "$(tr -d '\377' <"flash-$module.bin" | wc -c)" -eq 0 ] || fail "module $module was written"
  done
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
