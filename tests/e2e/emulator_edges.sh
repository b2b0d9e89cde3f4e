#!/usr/bin/env bash
# The emulator's own behaviour at its edges: its command line, what it passes through to the
# program, its statuses, and its clean-up when the run is cut short. Each case is a function
# edge_NAME below; tests/e2e/CMakeLists.txt makes a test e2e.emulator.NAME of each, so a new
# case is one new function here.
# Usage: emulator_edges.sh KALD12_EMU KALD12_UPDATE CASE, with KALD12_FIRMWARE_DIR (the images)
# and KALD12_USB_PROBE (a second libusb program, tests/emulator/usb_probe.cpp) in the
# environment.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/e2e_common.sh"

emulator=$1 updater=$2 case=$3
firmware=${KALD12_FIRMWARE_DIR:-}
probe=${KALD12_USB_PROBE:-}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
enter_work_folder "$work" || exit 1

expect_status() { # GOT WANTED
  check "exit status $2" equal "$1" "$2"
}
expect_one_line() { # FILE PATTERN: the emulator said one line, and it matches
  check --seen "$(cat "$1")" "one line on standard error" test "$(wc -l <"$1")" -eq 1
  check --seen "$(cat "$1")" "standard error says '$2'" grep -q -- "^kald12-emu: .*$2" "$1"
}
expect_empty() { # FILE
  check --seen "$(cat "$1")" "$1 is empty" test ! -s "$1"
}
run() { # runs the emulator with the arguments given; sets status
  "$emulator" "$@" >out 2>err
  status=$?
}
# Waits until the emulator started in the background has its testbed, then a little for the
# program.
testbed_made() { [ -n "$(ls -A "$TMPDIR")" ]; }
wait_for_testbed() {
  wait_until 5 testbed_made && sleep 0.5 && return 0
  fail "no testbed appeared"
}

edge_help() {
  run --help
  expect_status "$status" 0
  check "a usage line" grep -q '^Usage: kald12-emu \[OPTIONS\] -- PROGRAM \[ARGS\]' out
  check "the options are listed" grep -q -- '--fault KIND@WHERE' out
  expect_empty err
}

edge_refused_arguments() {
  local arguments
  for arguments in "--bogus -- true" "--fault melt@3 -- true" "--hw" "--touch 0 -- true" ""; do
    echo "arguments: '$arguments'"
    # shellcheck disable=SC2086 # the words are meant to be split
    run $arguments
    expect_status "$status" 125
    expect_one_line err "see kald12-emu --help"
    expect_empty out
  done
}

edge_missing_preload() {
  export KALD12_EMU_PRELOAD=$work/missing/libumockdev-preload.so.0
  run -- touch ran
  expect_status "$status" 125
  expect_one_line err "preload library $KALD12_EMU_PRELOAD is missing"
  check "the program did not run without the preload" test ! -e ran
  expect_no_testbed_left
}

edge_missing_program() {
  run -- "$work/no-such-program"
  expect_status "$status" 127
  expect_one_line err "cannot run $work/no-such-program"
  run -- "$work"
  expect_status "$status" 126
  expect_one_line err "cannot run $work"
  expect_no_testbed_left
}

edge_passes_status_and_streams_through() {
  # shellcheck disable=SC2016 # the program's own variables
  run -- sh -c 'read -r line; echo "out $line"; echo "err $line" >&2; exit 42' <<<"typed"
  expect_status "$status" 42
  check "standard output passes through" equal "$(cat out)" "out typed"
  check "standard error passes through" equal "$(cat err)" "err typed"
  expect_no_testbed_left
}

edge_terminal_stays_a_terminal() {
  # script(1) gives the emulator a terminal; the program must see that same terminal.
  script -qec "'$emulator' -- sh -c 'test -t 0 && test -t 1 && echo on-a-terminal'" /dev/null \
    >out 2>err </dev/null
  status=$?
  check "script exits 0" test "$status" -eq 0
  check --seen "$(cat out)" "the program gets the terminal" grep -q on-a-terminal out
}

edge_log_file_takes_the_messages() {
  run -v --log emulator.log --start loader -- "$updater" hw 257 </dev/null
  expect_status "$status" 0
  # Standard error holds the program's stand-in warning at most.
  grep -v '^kald12-update: this build carries stand-in images' err >program.err || true
  expect_empty program.err
  check --seen "$(cat emulator.log)" "the log has the module's messages" \
    grep -q '^kald12-emu: module 1 on the bus at 1:5$' emulator.log
  check "the emulator wrote nothing into the program's output" not grep -q '^kald12-emu' out
}

edge_reenumerates_at_a_new_address() {
  # The program reaches its module at 1:6 after the reset; the device found at 1:5 is gone.
  run -v --log emulator.log --flash-out flash.bin -- "$updater" </dev/null
  expect_status "$status" 0
  check --seen "$(cat out)" "the update completes" file_has_line out "Write complete. Reboot."
  local bus
  bus=$(grep '^kald12-emu: module 1 ' emulator.log | sed -n 1,3p)
  check --seen "$bus" "the module comes back at a new address" equal "$bus" \
    "$(printf '%s\n' "kald12-emu: module 1 on the bus at 1:5" \
      "kald12-emu: module 1 restarts, back in 300 ms" "kald12-emu: module 1 on the bus at 1:6")"
}

edge_killed_program() {
  # shellcheck disable=SC2016 # the program's own $$
  run -- sh -c 'kill -KILL $$'
  expect_status "$status" 137
  expect_empty err
  expect_no_testbed_left
}

edge_terminated_emulator() {
  # shellcheck disable=SC2016 # the program's own $$
  "$emulator" -- sh -c 'echo $$ >program.pid; exec sleep 30' >out 2>err &
  local emulator_pid=$!
  wait_for_testbed
  kill -TERM "$emulator_pid"
  wait "$emulator_pid"
  status=$?
  expect_status "$status" $((128 + 15))
  expect_no_testbed_left
  check "the program does not outlive the emulator" not kill -0 "$(cat program.pid)" 2>/dev/null
}

# SIGINT sent to the emulator alone is handed on to the program. (Ctrl-C typed at a terminal
# reaches the program itself and is not handed on a second time: e2e.station.ctrl_c_once_at_a_terminal.)
edge_interrupt_sent_to_the_emulator_alone() {
  # shellcheck disable=SC2016 # the program's own $$
  "$emulator" -- sh -c 'trap "echo interrupted; exit 3" INT; echo $$ >program.pid
    while :; do sleep 0.1; done' >out 2>err &
  local emulator_pid=$!
  wait_until 10 test -s program.pid
  kill -INT "$emulator_pid"
  wait "$emulator_pid"
  status=$?
  expect_status "$status" 3
  check --seen "$(cat out)" "the program had the signal" grep -qxF interrupted out
  expect_no_testbed_left
}

# Ctrl-C signals the whole foreground process group, as kill does here with job control on.
ctrl_c_during() { # the emulator's options and the program's arguments
  set -m
  "$emulator" "$@" </dev/null >out 2>err &
  local group=$!
  set +m
  wait_for_testbed
  kill -INT -- "-$group"
  wait "$group"
  status=$?
  expect_status "$status" $((128 + 2))
  expect_no_testbed_left
}
edge_ctrl_c_in_the_pause() {
  ctrl_c_during -- "$updater"
}
edge_ctrl_c_in_a_time_out() {
  ctrl_c_during --start loader --fault timeout@block=0,chunk=5 -- "$updater" hw 257
}

edge_waits_without_spinning() {
  # During the 2 s time-out libusb sleeps in poll() on the node; with a plain file as the node
  # it would spin on two cores instead.
  local TIMEFORMAT='%U %S' user system
  { time run --start loader --fault timeout@block=0,chunk=0 -- "$updater" hw 257 </dev/null; } \
    2>cpu
  expect_status "$status" 1
  check --seen "$(cat out)" "the run ends on the time-out" file_has_line out "read error -7"
  read -r user system <cpu
  check --seen "${user} s user and ${system} s system time" \
    "the run used less than 0.5 s of processor time for a 2 s wait" \
    awk -v u="$user" -v s="$system" 'BEGIN { exit !(u + s < 0.5) }'
}

edge_sends_every_uevent_itself() {
  # umockdev sends an "add" of its own, before the node is ready, when it believes it runs
  # under its preload; its debug output would show it.
  G_MESSAGES_DEBUG=all run -- "$updater" </dev/null
  expect_status "$status" 0
  check --seen "$(cat out)" "the update completes" grep -q 'Write complete. Reboot.' out
  check --seen "$(grep 'sending uevent' err)" "umockdev sent no uevent of its own" \
    not grep -q 'sending uevent' err
}

edge_stall_at_the_reset() {
  # A reset stalls its own write (it has no reply): the module stays where it is, operative, and
  # goes on at the next request.
  run -v --log emulator.log --request-log requests.log --fault stall@2 -- "$updater" </dev/null
  check --seen "$(cat out)" "the reset's write stalls" file_has_line out "write error -9"
  check --seen "$(cat emulator.log)" "the emulator says so" \
    file_has_line emulator.log "kald12-emu: module 1 stalls request 2 (operative reset 0 2)"
  check --seen "$(sed -n 1,4p requests.log)" "the module stays operative after it" \
    equal "$(sed -n 3p requests.log)" "1 operative version 0 2"
  # Two restarts: the reset sent again, into the loader, and the last one, after the write.
  check --seen "$(grep 'restarts' emulator.log)" "the stalled reset restarts nothing" \
    equal "$(grep -c 'restarts, back in' emulator.log)" 2
}

edge_short_write() {
  # The module takes half of chunk 5 of block 2: the transfer completes with 32 bytes moved, and
  # what the module wrote of that block is not the image.
  run -v --log emulator.log --request-log requests.log --flash-out flash.bin --start loader \
    --fault short-write@block=2,chunk=5 -- "$updater" hw 257 </dev/null
  check --seen "$(cat emulator.log)" "the emulator says what it took" file_has_line emulator.log \
    "kald12-emu: module 1 takes 32 of the 64 bytes of request 147"
  check --seen "$(sed -n 147p requests.log)" "the request log has the part taken" \
    equal "$(sed -n 147p requests.log)" "1 loader data-send 300 32"
  check "block 2 does not hold the image" \
    not cmp -s -n $((3 * 4096)) flash.bin "$firmware/image_hw_1_1.bin"
}

edge_leaves_the_bus_late() {
  # After its reset the module stays at 1:5 for 1.5 s, answering from its loader, then comes
  # back at 1:6 after the usual 300 ms. A second libusb program looks.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run -v --log emulator.log --leave-delay 1500 -- sh -c \
    '"$0" reset 1-2; "$0" versions 1-2 1 >answer; "$0" list >during; sleep 2.5; "$0" list >after' \
    "$probe"
  expect_status "$status" 0
  check --seen "$(cat answer)" "the old device answers from the loader" \
    equal "$(cat answer)" "ff00 0100 0101"
  check --seen "$(cat during)" "while it stays, the bus shows it at 1:5" \
    equal "$(cat during)" "1-2 1:5"
  check --seen "$(cat after)" "afterwards the bus shows it at 1:6" equal "$(cat after)" "1-2 1:6"
  check --seen "$(cat emulator.log)" "the emulator says how long it stays" \
    file_has_line emulator.log "kald12-emu: module 1 stays on the bus at 1:5 for 1500 ms"
}

edge_two_programs_on_one_module() {
  # Two programs open the module at once: the program claims it and writes it, while a second
  # libusb program opens it too and is refused the claim (busy), as by a real kernel; neither
  # loses its connection to the emulator. The program waits at its first prompt until its input
  # ends, 2 s on, so that it holds the module while the other tries.
  local round
  for round in 1 2; do
    echo "round $round"
    # shellcheck disable=SC2016 # the inner shell's own arguments
    run --flash-out flash.bin --request-log requests.log -- sh -c \
      'sleep 2 | "$0" >program.out 2>&1 & sleep 0.5; "$1" versions 1-2 1 >probe.out 2>&1; wait' \
      "$updater" "$probe"
    expect_status "$status" 0
    expect_empty err
    check --seen "$(cat probe.out)" "the second program is refused the claim" \
      equal "$(cat probe.out)" "claim -6"
    check --seen "$(cat program.out)" "the program writes the module" \
      file_has_line program.out "Write complete. Reboot."
    check "the flash is the image" cmp -s flash.bin "$firmware/image_hw_1_1.bin"
    check --seen "$(head -3 requests.log)" "the module heard nothing from the second program" \
      equal "$(grep -c . requests.log)" 2804
    check "no program lost its connection to the emulator" \
      not grep -q 'ioctl socket' program.out probe.out
  done
}

edge_programs_on_three_modules() {
  # Three modules with a flash and a request log each; the program updates module 1 (at 1-3)
  # while two probes ask the others at their ports. No module hears from a program aimed
  # elsewhere.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run --flash-out flash-1.bin --request-log requests-1.log \
    --module --flash-out flash-2.bin --request-log requests-2.log \
    --module --flash-out flash-3.bin --request-log requests-3.log -- sh -c \
    '"$0" </dev/null >program.out & "$1" versions 1-2 30 >probe-2 & "$1" versions 1-1 20 >probe-3
     wait' "$updater" "$probe"
  expect_status "$status" 0
  check --seen "$(cat program.out)" "the update completes" \
    file_has_line program.out "Write complete. Reboot."
  check "module 1's flash is the image" cmp -s flash-1.bin "$firmware/image_hw_1_1.bin"
  check --seen "$(sort requests-1.log | uniq -c | sort -rn | head -3)" \
    "module 1 received one whole run" equal "$(grep -c '^1 ' requests-1.log)" 2804
  local module expected
  for module in 2 3; do
    expected=$((module == 2 ? 30 : 20))
    check --seen "$(sort "requests-$module.log" | uniq -c)" \
      "module $module received only its probe's $expected version requests" \
      equal "$(grep -c . "requests-$module.log"),$(grep -c "^$module operative version 0 2$" \
        "requests-$module.log")" "$expected,$expected"
    check --seen "$(cat "probe-$module")" "probe $module got $expected replies" \
      equal "$(grep -c '^0103 0100 0101$' "probe-$module")" "$expected"
    check "module $module's flash was not written" \
      equal "$(tr -d '\377' <"flash-$module.bin" | wc -c)" 0
  done
}

edge_testbeds_do_not_meet_on_a_lock() {
  # The program locks its module by the port's name among the abstract Unix socket names of its
  # network namespace. Every testbed names its ports alike, so each gives its programs a network
  # namespace of their own: two testbeds side by side both write their module at 1-1, though
  # the host's own name for port 1-1 is held meanwhile.
  mkfifo hold
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind("\0kald12-update/1-1")
print("held", flush=True)
sys.stdin.read()' <hold >host.out &
  local host=$! side
  exec 3>hold
  wait_until 10 test -s host.out
  check "the host's name for port 1-1 is held" equal "$(cat host.out)" held
  for side in a b; do
    "$emulator" --port 1 --flash-out "flash-$side.bin" -- "$updater" </dev/null \
      >"program-$side.out" 2>&1 &
    echo $! >"emulator-$side.pid"
  done
  for side in a b; do
    wait "$(cat "emulator-$side.pid")"
    expect_status "$?" 0
    check --seen "$(cat "program-$side.out")" "testbed $side: the program writes its module at 1-1" \
      file_has_line "program-$side.out" "Write complete. Reboot."
    check "testbed $side: the flash is the image" cmp -s "flash-$side.bin" "$firmware/image_hw_1_1.bin"
  done
  exec 3>&-
  wait "$host"
}

edge_programs_reach_each_other_at_127_0_0_1() {
  # The testbed's network namespace has its loopback up: a server and its client under the
  # emulator (the web tests' page server and browser) meet at 127.0.0.1.
  run -- python3 -c 'import socket
server = socket.create_server(("127.0.0.1", 0))
client = socket.create_connection(server.getsockname(), timeout=5)
server.accept()[0].sendall(b"seen")
print(client.recv(4).decode())'
  expect_status "$status" 0
  check --seen "$(cat out err)" "the client hears the server" equal "$(cat out)" seen
}

edge_plugged_in_later_and_pulled_out() {
  # Module 2 is plugged in 1 s after the program started, module 1 pulled out at 3 s. A probe
  # started at once sees module 2 come in its running libusb context, from its hotplug event.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run -v --log emulator.log --pull-at 3000 --module --plug-at 1000 -- sh -c \
    '"$0" watch 1-1 5000 >watch & "$0" list >at-0; sleep 2; "$0" list >at-2; sleep 2
     "$0" list >at-4; wait' "$probe"
  expect_status "$status" 0
  check --seen "$(cat at-0)" "at the start only module 1" equal "$(cat at-0)" "1-2 1:5"
  check --seen "$(cat at-2)" "at 2 s both" equal "$(cat at-2)" "$(printf '1-1 1:6\n1-2 1:5')"
  check --seen "$(cat at-4)" "at 4 s only module 2" equal "$(cat at-4)" "1-1 1:6"
  check --seen "$(cat watch)" "a running context sees module 2 come" \
    equal "$(sed -n 1,2p watch)" "$(printf 'start none\nrunning 1:6')"
  check --seen "$(cat emulator.log)" "the emulator tells the plug and the pull" \
    equal "$(grep -E 'plugged|pulled' emulator.log)" \
    "$(printf '%s\n' 'kald12-emu: module 2 plugged into port 1-1' \
      'kald12-emu: module 1 pulled out of port 1-2')"
}

edge_pulled_out_in_mid_transfer() {
  # The module is pulled out while a probe asks it without end: the transfer in flight fails
  # as on an unplug (no device), and the module never comes back.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run --request-log requests.log --pull-at 1500 -- sh -c \
    '"$0" versions 1-2 1000000 >answers; echo $? >probe.status; sleep 1; "$0" list >after' \
    "$probe"
  expect_status "$status" 0
  check --seen "$(tail -n 3 answers)" "the probe's transfer fails with no device" \
    matches "$(tail -n 1 answers)" '^(write|read) -4$'
  check "it had its answers until then" test "$(grep -c '^0103 0100 0101$' answers)" -gt 10
  check "the probe ends with 1" equal "$(cat probe.status)" 1
  check --seen "$(cat after)" "the module never comes back" empty "$(cat after)"
}

edge_production_line_one_port() {
  # A production line at one port: module 1 is written, and pulled out 200 ms after it came
  # back in its new firmware; module 2 waits for the port from the start and is plugged in as
  # soon as it is free, then written by a second run of the program at the same port.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run -v --log emulator.log --flash-out flash-1.bin --request-log requests-1.log \
    --pull-at rebooted:1+200 --module --port 2 --hw 1.2 --flash-out flash-2.bin \
    --request-log requests-2.log -- sh -c \
    '"$0" --port 1-2 </dev/null >first.out 2>&1
     for _ in $(seq 200); do grep -q "module 2 on the bus" emulator.log && break; sleep 0.05; done
     "$0" --port 1-2 </dev/null >second.out 2>&1' "$updater"
  expect_status "$status" 0
  check --seen "$(cat first.out)" "the first run writes module 1" \
    file_has_line first.out "Write complete. Reboot."
  check --seen "$(cat second.out)" "the second run writes module 2" \
    file_has_line second.out "Write complete. Reboot."
  check "module 1 holds the image of revision 1.1" cmp -s flash-1.bin "$firmware/image_hw_1_1.bin"
  check "module 2 holds the image of revision 1.2" cmp -s flash-2.bin "$firmware/image_hw_1_2.bin"
  local module
  for module in 1 2; do
    check "module $module got one update's requests" \
      equal "$(grep -c "^$module " "requests-$module.log")" 2804
  done
  check --seen "$(cat emulator.log)" "module 2 waits for the port, then takes it when it is free" \
    equal "$(grep -E 'waits|plugged|pulled' emulator.log)" \
    "$(printf '%s\n' 'kald12-emu: module 2 waits for port 1-2: module 1 is plugged in there' \
      'kald12-emu: module 1 pulled out of port 1-2' 'kald12-emu: module 2 plugged into port 1-2')"
}

edge_arrives_while_the_first_is_away() {
  # A second module is plugged in 100 ms after module 1 left for its reset, while module 1 is
  # away: the program finds module 1 again at its port and writes it; module 2 is left alone.
  run -v --log emulator.log --flash-out flash-1.bin --module --plug-at left:1+100 \
    --flash-out flash-2.bin --request-log requests.log -- "$updater" </dev/null
  expect_status "$status" 0
  check --seen "$(cat out)" "the update completes" file_has_line out "Write complete. Reboot."
  check "module 1 holds the image" cmp -s flash-1.bin "$firmware/image_hw_1_1.bin"
  check "module 2 was not written" equal "$(tr -d '\377' <flash-2.bin | wc -c)" 0
  local bus
  bus=$(grep -E 'module [12] (restarts|plugged|on the bus)' emulator.log | sed -n 2,5p)
  check --seen "$bus" "module 2 comes while module 1 is away" equal "$bus" \
    "$(printf '%s\n' 'kald12-emu: module 1 restarts, back in 300 ms' \
      'kald12-emu: module 2 plugged into port 1-1' 'kald12-emu: module 2 on the bus at 1:6' \
      'kald12-emu: module 1 on the bus at 1:7')"
}

edge_modules_on_several_buses() {
  # Three root hubs, each with its own numbers: the program writes the module on bus 2 by its
  # port while a probe asks the one on bus 3; libusb lists the highest bus first.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run --request-log requests.log --module --bus 2 --flash-out flash-2.bin --module --bus 3 \
    --port 7 -- sh -c \
    '"$1" list >probe.list; "$0" --list >program.list
     ls "$UMOCKDEV_DIR/dev/bus/usb" >nodes; cat "$UMOCKDEV_DIR/sys/devices/usb3/busnum" >busnum
     "$0" --port 2-2 </dev/null >program.out & "$1" versions 3-7 5 >probe-3; wait' \
    "$updater" "$probe"
  expect_status "$status" 0
  check --seen "$(cat probe.list)" "each module on its bus, at its port and address" \
    equal "$(cat probe.list)" "$(printf '1-2 1:5\n2-2 2:5\n3-7 3:5')"
  check --seen "$(cat program.list)" "the program lists them" equal "$(cat program.list)" \
    "$(printf '1-2 KALD12 (1:5)\n2-2 KALD12 (2:5)\n3-7 KALD12 (3:5)')"
  check --seen "$(cat nodes)" "one node folder per bus" equal "$(tr '\n' ' ' <nodes)" \
    "001 002 003 "
  check "bus 3's root hub says its number" equal "$(cat busnum)" 3
  check --seen "$(cat program.out)" "the program writes the module on bus 2" \
    file_has_line program.out "Write complete. Reboot."
  check "module 2 holds the image" cmp -s flash-2.bin "$firmware/image_hw_1_1.bin"
  check --seen "$(cut -c1 requests.log | sort | uniq -c)" "each module heard only its program" \
    equal "$(grep -c '^2 ' requests.log),$(grep -c '^3 ' requests.log),$(grep -c '^1 ' requests.log)" \
    "2804,5,0"
}

edge_dropped_uevent() {
  # The module's second "add" is not sent: after its reset it is back in sysfs and /dev, but a
  # running libusb context never lists it; a fresh one finds it by its scan. Without the drop,
  # the running context sees it come back.
  local drop
  for drop in none add:2; do
    echo "dropped: $drop"
    local options=()
    [ "$drop" = none ] || options=(--drop-uevent "$drop")
    # shellcheck disable=SC2016 # the inner shell's own arguments
    run -v --log emulator.log "${options[@]}" -- sh -c \
      '"$0" watch 1-2 2000 >watch & sleep 0.5; "$0" reset 1-2; wait' "$probe"
    expect_status "$status" 0
    local expected='start 1:5
running 1:6
fresh 1:6'
    [ "$drop" = none ] || expected=${expected/running 1:6/running none}
    check --seen "$(cat watch)" "what the running and a fresh context list" \
      equal "$(cat watch)" "$expected"
  done
  check --seen "$(cat emulator.log)" "the emulator says which uevent it left unsent" \
    file_has_line emulator.log "kald12-emu: uevent add of module 1 left unsent (--drop-uevent add:2)"
}

edge_uevents_wait_for_a_monitor_that_reads_late() {
  # Eight modules are plugged in at 0.5 s and pulled out at 1.5 s: 16 uevents, more than a
  # monitor's queue holds (11 here). A monitor that reads only at 2.5 s gets every one, in
  # order; one that closes at 2 s with uevents waiting for it is forgotten, and nothing else.
  local modules=() module
  for module in 1 2 3 4 5 6 7 8; do
    [ "$module" -eq 1 ] || modules+=(--module)
    modules+=(--plug-at 500 --pull-at 1500)
  done
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run -v --log emulator.log "${modules[@]}" -- sh -c \
    'timeout 2 "$0" hear 5000 >closing & "$0" hear 2500 >heard; wait' "$probe"
  expect_status "$status" 0
  local expected
  expected=$(for module in 8 7 6 5 4 3 2 1; do echo "add /devices/usb1/1-$module"; done
    for module in 8 7 6 5 4 3 2 1; do echo "remove /devices/usb1/1-$module"; done)
  check --seen "$(cat heard)" "the late reader gets all 16 uevents in order" \
    equal "$(sed 1d heard | cut -d' ' -f1,2)" "$expected"
  check --seen "$(cat heard)" "numbered 1 to 16" \
    equal "$(sed 1d heard | cut -d' ' -f3 | tr '\n' ' ')" "$(seq -s ' ' 1 16) "
  check --seen "$(grep -E 'full|waited' emulator.log)" "the emulator says that they waited" \
    grep -q 'uevents waited for a monitor with a full queue$' emulator.log
  check --seen "$(cat emulator.log)" "the closed monitor is forgotten with what waited for it" \
    grep -qE '^kald12-emu: the monitor at .*/event[0-9]+ closed with [0-9]+ uevents unread$' \
    emulator.log
  check --seen "$(cat emulator.log)" "no uevent is said lost" not grep -q 'never reached' emulator.log
}

edge_monitors_apart_despite_inherited_descriptors() {
  # Two programs that inherit descriptors where their uevent monitors would go (every number the
  # emulator's library picks from, 64-575): their monitors still get sockets of their own, and
  # both hear the module come back after its reset.
  # shellcheck disable=SC2016 # the inner shell's own arguments
  run -v --log emulator.log -- bash -c \
    'for fd in $(seq 64 575); do eval "exec $fd>&2"; done
     "$0" watch 1-2 3000 >watch-1 & "$0" watch 1-2 3000 >watch-2 & sleep 1; "$0" reset 1-2; wait' \
    "$probe"
  expect_status "$status" 0
  local copy
  for copy in 1 2; do
    check --seen "$(cat "watch-$copy")" "program $copy hears the module come back" \
      equal "$(sed -n 2p "watch-$copy")" "running 1:6"
  done
  # The resetting probe's own monitor may still be there, or not.
  check --seen "$(grep 'uevent remove' emulator.log)" "both monitors got the remove" \
    grep -qE '^kald12-emu: uevent remove for /devices/usb1/1-2 to [23] monitors$' emulator.log
}

declare -F "edge_$case" >/dev/null || { echo "no case $case" >&2; exit 2; }
"edge_$case"
finish
