#!/usr/bin/env bash
# The station (kald12-update --station) under the emulated modules: modules attached at its start,
# a unit that fails or loses its module while another writes, the rebooted module not taken again,
# --units, Ctrl-C once, twice and three times, the records, the rows at a terminal (also one
# resized) and the plain lines in a file, the per-port lock against a manual copy, and input at
# its end with a display never held touched. Each case is a function station_NAME below; tests/e2e/CMakeLists.txt makes a
# test e2e.station.NAME of each.
# Usage: station_runs.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR CASE
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/e2e_common.sh"

emulator=$1 updater=$2 firmware=$3 case=$4
work=$(mktemp -d) || exit 1
trap 'stop_leftovers; rm -rf "$work"' EXIT
enter_work_folder "$work" || exit 1
stand_in_warning=$(stand_in_warning_of "$updater")
readonly ENTER_PROMPT='Device is not in frmloader mode! Hold the display touched and press Enter'
emulator_pid=
status=

stop_leftovers() {
  exec 3>&- 2>/dev/null
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null
    wait "$emulator_pid" 2>/dev/null
  fi
}

# The emulated bus, one module per call: module N at port N, its flash in flash-N.bin, every
# module's requests in requests.log, each line led by the module's number.
bus=()
module_at() { # PORT [MODULE_OPTION...]
  local port=$1
  shift
  if [ ${#bus[@]} -eq 0 ]; then
    bus+=(--request-log requests.log)
  else
    bus+=(--module)
  fi
  bus+=(--port "$port" --flash-out "flash-$port.bin" "$@")
}

# Starts the station under the bus in the background: start_station INPUT STATION_ARGUMENT...
# Its output goes to log, its standard error to errors.
start_station() {
  local input=$1
  shift
  "$emulator" "${bus[@]}" -- "$updater" --station "$@" <"$input" >log 2>errors &
  emulator_pid=$!
}

# The station with input at its end, to its end; sets status.
run_station() { # STATION_ARGUMENT...
  start_station /dev/null "$@"
  wait_station
}

wait_station() {
  wait "$emulator_pid"
  status=$?
  emulator_pid=
}

# Live input: the station reads the keys that press_enter writes into a fifo.
start_station_with_keys() { # STATION_ARGUMENT...
  mkfifo keys
  start_station keys "$@"
  exec 3>keys
}
press_enter() { printf '\n' >&3; }
end_keys() { exec 3>&-; }

# The station's process: the emulator's only child.
pid_of_station() {
  wait_until 10 pgrep -P "$emulator_pid" >/dev/null || return 1
  pgrep -P "$emulator_pid" | head -n 1
}
interrupt_station() { kill -INT "$(pid_of_station)"; }

# Waits up to SECONDS for a line of the log that matches the extended regular expression.
wait_for() { # SECONDS REGEX
  wait_until "$1" grep -qE -- "$2" log && return 0
  fail "a line matching '$2' appeared in the log" "$(cat log)"
  return 1
}

# One port's story in the log, without its port, the bus address of its "Found" line as A.
story_of() { # PORT
  sed -n "s/^$1: //p" log | sed -E 's/^Found KALD12 \(1:[0-9]+\)$/Found KALD12 (1:A)/'
}

# The story of a unit that writes its module with nobody at the input, up to its end.
written_story() { # UNIT HW
  printf '%s\n' "unit $1 starts" "Found KALD12 (1:A)" "Version: frm:1.3, io:1.0 hw:$2" \
    "$ENTER_PROMPT" "Version: frm:255.0, io:1.0 hw:$2" "Ready to program! Press Enter to start" \
    "****************************************" "Write complete. Reboot." "unit $1 ended: written"
}

expect_story_begins() { # PORT EXPECTED
  local story
  story=$(story_of "$1")
  check --seen "$story" "port $1's story" equal "$(head -n "$(wc -l <<<"$2")" <<<"$story")" "$2"
}

# A condition for wait_until, which runs its command as it is, again and again.
lines_in_log_are() { [ "$(grep -cE -- "$1" log)" -eq "$2" ]; } # REGEX COUNT

expect_status() { # STATUS
  check --seen "$(cat log errors)" "the station ends with status $1" equal "$status" "$1"
}

expect_no_errors() {
  local errors
  errors=$(grep -vxF -- "${stand_in_warning:-no warning}" errors)
  check --seen "$errors" "nothing on standard error but the stand-in warning" empty "$errors"
  if [ -n "$stand_in_warning" ]; then
    check "the stand-in warning once, the station's" equal "$(grep -cxF -- "$stand_in_warning" errors)" 1
  fi
}

# Every line of a log in a file is plain: a port or "station:" in front, no terminal control.
expect_plain_lines() {
  local odd
  odd=$(grep -vE '^(station|[0-9]+-[0-9.]+): ' log)
  check --seen "$odd" "every line of the log names its port or the station" empty "$odd"
  check "no terminal control in the log" not grep -q $'\e' log
}

# The records of report.json, one a line, checked field by field against the units: each
# expected record is "PORT UNIT RESULT EXIT_STATUS BLOCKS REVISION" and every record must be one.
expect_records() { # EXPECTED_RECORD...
  local start
  start=$(sed -n 's/^station: started \([^,]*\),.*/\1/p' log)
  python3 - "$start" "$firmware" "$@" <<'EOF'
import hashlib, json, re, sys
start, firmware, expected = sys.argv[1], sys.argv[2], sys.argv[3:]
records = [json.loads(line) for line in open("report.json")]
fields = ["record", "time", "program_version", "port", "station_unit", "station_start",
          "versions_before", "loader_versions", "revision", "image_sha256", "blocks_written",
          "reboot_checked", "versions_after", "result", "message", "exit_status"]
seen = []
for r in records:
    assert list(r) == fields, list(r)
    assert r["record"] == 1 and r["station_start"] == start, r
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", r["time"]), r
    if r["revision"] is not None:
        image = "%s/image_hw_%s.bin" % (firmware, r["revision"].replace(".", "_"))
        assert r["image_sha256"] == hashlib.sha256(open(image, "rb").read()).hexdigest(), r
    assert (r["message"] is None) == (r["exit_status"] == 0), r
    seen.append("%s %d %s %d %d %s" % (r["port"], r["station_unit"], r["result"],
                                       r["exit_status"], r["blocks_written"], r["revision"]))
if sorted(seen) != sorted(expected):
    sys.exit("records: %s\nexpected: %s" % (sorted(seen), sorted(expected)))
EOF
  check --seen "$(cat report.json 2>&1)" "report.json holds one exact record per unit" test $? -eq 0
}

# --- the cases -------------------------------------------------------------------------------

# Three modules attached at the start, input at its end: three units side by side, one per port,
# each its port's own image and one update's requests, each line with its port in front, one
# record per unit.
station_modules_attached_at_the_start() {
  module_at 1
  module_at 2 --hw 1.2
  module_at 3
  run_station --units 3 --report report.json
  expect_status 0
  expect_no_errors
  expect_story_begins 1-1 "$(written_story 1 1.1)"
  expect_story_begins 1-2 "$(written_story 2 1.2)"
  expect_story_begins 1-3 "$(written_story 3 1.1)"
  expect_updated 1 image_hw_1_1.bin
  expect_updated 2 image_hw_1_2.bin
  expect_updated 3 image_hw_1_1.bin
  expect_plain_lines
  check --seen "$(cat log)" "the summary counts three written" \
    grep -qxF "station: ended after 3 units: 3 written, 0 failed, 0 interrupted" log
  expect_records "1-1 1 written 0 40 1.1" "1-2 2 written 0 40 1.2" "1-3 3 written 0 40 1.1"
}

# A unit whose module stops answering in block 5 fails with its lines and the way to finish;
# the unit beside it writes its module all the same.
station_one_unit_fails_another_writes() {
  module_at 1
  module_at 2 --fault timeout@block=5,chunk=0
  run_station --units 2 --report report.json
  expect_status 1
  expect_story_begins 1-1 "$(written_story 1 1.1)"
  local failed
  failed=$(printf '%s\n' "*****read error -7" "Error in data send command" \
    "kald12-update: the module waits in its loader with 5 of 40 blocks written. To finish, run: kald12-update --port 1-2 hw 257" \
    "unit 2 ended: failed: Error in data send command")
  check --seen "$(story_of 1-2)" "the failed unit's lines, its way to finish, its end" \
    equal "$(story_of 1-2 | sed -n '7,10p')" "$failed"
  expect_updated 1 image_hw_1_1.bin
  check --seen "$(cat log)" "the summary counts one of each" \
    grep -qxF "station: ended after 2 units: 1 written, 1 failed, 0 interrupted" log
  check "the summary gives each port's last result" \
    grep -qxF "station: 1-2: unit 2: failed: Error in data send command" log
  expect_records "1-1 1 written 0 40 1.1" "1-2 2 stopped 1 5 1.1"
}

# A module that vanishes from the bus in its write: its unit fails, the port is free for the next
# module at once, and the unit beside it is not disturbed.
station_module_gone_in_its_write() {
  module_at 1
  module_at 2 --fault vanish@block=10,chunk=0
  start_station /dev/null
  wait_for 40 '^1-2: ready for the next module' && wait_for 40 '^1-1: take the module away'
  interrupt_station
  wait_station
  expect_status 1
  expect_updated 1 image_hw_1_1.bin
  check --seen "$(story_of 1-2)" "the unit says the module went away" \
    has_line "$(story_of 1-2)" "**********read error -4"
  check --seen "$(story_of 1-2)" "the port takes the next module at once" \
    has_line "$(story_of 1-2)" "ready for the next module"
}

# After its final reset the module reboots and comes back at its port: the port is done, and no
# second unit starts there however long the station watches (past its fresh looks every 2 s).
station_rebooted_module_not_taken_again() {
  module_at 1
  start_station /dev/null --report report.json
  wait_for 30 '^1-1: take the module away' && sleep 5
  interrupt_station
  wait_station
  expect_status 0
  check --seen "$(cat log)" "one unit only" equal "$(grep -c 'unit [0-9]* starts' log)" 1
  check --seen "$(story_of 1-1)" "the port waited for its module to come back, then to be taken away" \
    equal "$(story_of 1-1 | sed -n '10,11p')" "waiting for the module to come back from its restart
take the module away; the next module plugged in here is the next unit"
  expect_updated 1 image_hw_1_1.bin
  expect_records "1-1 1 written 0 40 1.1"
}

# With --check-reboot the unit itself sees its module back; the port is done all the same.
station_rebooted_module_checked_not_taken_again() {
  module_at 1
  start_station /dev/null --check-reboot --report report.json
  wait_for 30 '^1-1: take the module away' && sleep 3
  interrupt_station
  wait_station
  expect_status 0
  check --seen "$(cat log)" "one unit only" equal "$(grep -c 'unit [0-9]* starts' log)" 1
  check --seen "$(cat report.json)" "the record says the reboot was checked" \
    grep -q '"reboot_checked":true' report.json
}

# --units 1 with three modules: one unit, the others left alone and said not served.
station_units_limit_the_shift() {
  module_at 1
  module_at 2
  module_at 3
  run_station --units 1
  expect_status 0
  check --seen "$(cat log)" "one unit" equal "$(grep -c 'unit [0-9]* starts' log)" 1
  expect_updated 1 image_hw_1_1.bin
  check "module 2 was left alone" empty "$(requests_of 2)"
  check "module 3 was left alone" empty "$(requests_of 3)"
  check --seen "$(cat log)" "the others are said not served" \
    grep -qxF "1-3: a module here is not served: the station takes no new units" log
}

# The operator's Enters go each to the unit that has waited longest, and the log says where the
# next one goes.
station_enters_go_to_the_longest_waiting_unit() {
  module_at 1
  module_at 2
  start_station_with_keys --units 2
  wait_for 20 '^station: the next Enter goes to ' || return
  local first second
  first=$(sed -n 's/^station: the next Enter goes to //p' log | head -n 1)
  second=1-1
  [ "$first" = 1-1 ] && second=1-2
  wait_for 20 "^$second: Device is not in frmloader mode" || return
  check --seen "$(cat log)" "the first unit to ask waits first" \
    equal "$(grep -m1 -E '^1-[12]: Device is not' log | cut -d: -f1)" "$first"
  press_enter
  wait_for 20 "^$first: Version: frm:255.0" || return
  check --seen "$(cat log)" "the first Enter reset the first unit's module only" \
    not grep -q "^$second: Version: frm:255.0" log
  check --seen "$(cat log)" "the next Enter goes to the other unit" \
    grep -qxF "station: the next Enter goes to $second" log
  end_keys
  wait_station
  expect_status 0
  expect_updated 1 image_hw_1_1.bin
  expect_updated 2 image_hw_1_1.bin
}

# Ctrl-C once: no new units; the unit that waits at its first prompt is interrupted (its module
# untouched), the unit past its reset writes on to its end; the station ends with 1, since not
# every unit it started was written. Module 2's display is never held touched: reset just after
# module 1, it comes back in its application and its unit asks again, at its first prompt, while
# unit 1 writes.
station_ctrl_c_once() {
  module_at 1
  module_at 2 --touch never
  start_station_with_keys --report report.json
  wait_for 20 '^1-1: Device is not in frmloader mode' || return
  wait_for 20 '^1-2: Device is not in frmloader mode' || return
  press_enter # the reset of the unit that asked first
  sleep 0.5
  press_enter # and of the other: module 2 comes back in its application and asks again
  wait_for 20 '^1-1: Ready to program' || return
  wait_until 20 lines_in_log_are '^1-2: Device is not' 2
  # Unit 2 may have asked first, and asks first again: its Enter sends it into one more restart,
  # after which it asks again.
  if [ "$(sed -n 's/^station: the next Enter goes to //p' log | tail -n 1)" = 1-2 ]; then
    press_enter
    wait_for 20 '^station: the next Enter goes to 1-1$' || return
  fi
  press_enter # 1-1's write, some 2 s long
  sleep 0.5
  interrupt_station
  wait_for 20 '^1-1: Write complete' || return
  press_enter # 1-1's last wait
  wait_station
  expect_status 1
  check --seen "$(story_of 1-2)" "the waiting unit was interrupted before its reset" \
    equal "$(story_of 1-2 | grep -A1 '^Interrupted')" "Interrupted before the reset: the module runs its firmware as before.
unit 2 ended: interrupted"
  check --seen "$(requests_of 2)" "its module got version requests and resets, nothing more" \
    not grep -qv -e ' version ' -e ' reset ' <(requests_of 2)
  # The marks of a write are said as one line once it has ended.
  check --seen "$(cat log)" "the Ctrl-C came in unit 1's write" \
    test "$(grep -n '^station: stopping' log | cut -d: -f1)" -lt "$(grep -n '^1-1: \*' log | cut -d: -f1)"
  expect_updated 1 image_hw_1_1.bin
  check --seen "$(cat log)" "no unit started after the Ctrl-C" \
    equal "$(grep -c 'unit [0-9]* starts' log)" 2
  expect_records "1-1 1 written 0 40 1.1" "1-2 2 interrupted 130 0 None"
}

# Ctrl-C twice: every unit is interrupted as an interrupted run is, each says where it stopped
# and the command that finishes its module, with its port; the station ends by SIGINT.
station_ctrl_c_twice() {
  # Neither write can end before the second Ctrl-C, however slow or fast the machine: the last
  # block's first chunk gets no answer, and a unit would then wait 2 s for it.
  module_at 1 --fault timeout@block=39,chunk=0
  module_at 2 --fault timeout@block=39,chunk=0
  start_station /dev/null --report report.json
  wait_for 30 '^1-2: Ready to program' || return
  sleep 1
  interrupt_station
  sleep 0.3
  interrupt_station
  wait_station
  expect_status 130
  local port
  for port in 1-1 1-2; do
    check --seen "$(story_of $port)" "$port says where it stopped and how to finish" \
      grep -qE "^\**Interrupted: the module is in its loader with [0-9]+ of 40 blocks written. To finish, run: kald12-update --port $port hw 257\$" \
      <(story_of $port)
  done
  check --seen "$(cat log)" "the summary counts both interrupted" \
    grep -qxF "station: ended after 2 units: 0 written, 0 failed, 2 interrupted" log
}

# Ctrl-C three times: the station ends at once, by SIGINT, saying so, while its unit still waits
# for a module that stopped answering (each transfer has 2 s).
station_ctrl_c_three_times() {
  module_at 1 --fault timeout@block=2,chunk=0
  start_station /dev/null
  wait_for 30 '^1-1: Ready to program' || return
  sleep 0.4 # into the 2 s of the transfer that gets no answer
  local pid started took
  pid=$(pid_of_station)
  # Apart, as keys are pressed: signals that arrive together count once.
  kill -INT "$pid"
  sleep 0.2
  kill -INT "$pid"
  sleep 0.2
  started=${EPOCHREALTIME//[!0-9]/}
  kill -INT "$pid"
  wait_station
  took=$(((${EPOCHREALTIME//[!0-9]/} - started) / 1000))
  expect_status 130
  check --seen "$(cat log)" "the station said it ends at once" grep -qxF "station: ending at once" log
  check --seen "$took ms" "and ended within a second" test "$took" -lt 1000
}

# A display never held touched, with nobody at the input: that unit stops as the program does,
# nothing written; the unit beside it writes its module.
station_no_input_and_a_display_never_touched() {
  module_at 1
  module_at 2 --touch never
  run_station --units 2 --report report.json
  expect_status 1
  expect_updated 1 image_hw_1_1.bin
  check --seen "$(story_of 1-2)" "the unit stops as the program does" \
    has_line "$(story_of 1-2)" "Stopped: the module did not restart in its loader. Is the display held touched? No input is left to ask again."
  expect_records "1-1 1 written 0 40 1.1" "1-2 2 stopped 1 0 None"
}

# Modules already in their loaders need their revisions: one per port.
station_revision_per_port() {
  module_at 1 --start loader
  module_at 2 --start loader --hw 1.2
  run_station --units 2 --port 1-1=257 --port 1-2=258 --report report.json
  expect_status 0
  check "module 1 holds its image" cmp -s flash-1.bin "$firmware/image_hw_1_1.bin"
  check "module 2 holds its image" cmp -s flash-2.bin "$firmware/image_hw_1_2.bin"
  expect_records "1-1 1 written 0 40 1.1" "1-2 2 written 0 40 1.2"
}

# The station's unit holds the port's lock: a manual copy aimed at that port is refused (here in
# the pause after the unit's reset, the module back in its loader); and a port that a manual copy holds is not served, nor its
# module after the copy is done. In the script the station is a background job, which ignores
# SIGINT: SIGTERM stops it as one Ctrl-C does.
station_unit_lock_against_a_manual_copy() {
  module_at 1
  module_at 2
  cat >copies.sh <<EOF
updater='$updater'
mkfifo held
"\$updater" --port 1-2 <held >manual.out 2>&1 &
manual=\$!
exec 4>held
until grep -q 'press Enter' manual.out 2>/dev/null; do sleep 0.05; done
"\$updater" --station </dev/null >log 2>errors 4>&- &
station=\$!
until grep -q '^1-1: Device is not' log 2>/dev/null; do sleep 0.05; done
sleep 1 # the module is back in its loader, its unit in the pause after the reset
"\$updater" --port 1-1 </dev/null >second.out 2>&1 4>&-
echo \$? >second.status
exec 4>&-
wait \$manual
echo \$? >manual.status
sleep 3
kill -TERM \$station
wait \$station
echo \$? >station.status
EOF
  "$emulator" "${bus[@]}" -- bash copies.sh >emulator.out 2>&1
  check --seen "$(cat emulator.out)" "the emulator and its script end with 0" test $? -eq 0
  check --seen "$(cat second.out)" "a manual copy on the station's port is refused" \
    equal "$(cat second.status):$(tail -n 1 second.out)" "255:The module at port 1-1 is being updated by another kald12-update"
  check --seen "$(cat manual.out)" "the manual copy wrote its module" equal "$(cat manual.status)" 0
  check --seen "$(cat log)" "the station keeps off the port the manual copy holds" \
    grep -qxF "1-2: held by another kald12-update: not served while it holds the port" log
  check --seen "$(cat log)" "and serves no unit there, also after the copy" \
    not grep -q '^1-2: unit' log
  check --seen "$(cat log)" "the station's unit wrote its module" \
    has_line "$(story_of 1-1)" "unit 1 ended: written"
  check --seen "$(cat log)" "the station ends with 0" equal "$(cat station.status)" 0
  expect_updated 1 image_hw_1_1.bin
  expect_updated 2 image_hw_1_1.bin
}

# Modules plugged in after the start, one while another unit writes: each is a unit of its own.
station_modules_plugged_in_later() {
  module_at 1
  module_at 2 --plug-at 3000
  module_at 3 --plug-at writing:1+300
  run_station --units 3 --report report.json
  expect_status 0
  expect_updated 1 image_hw_1_1.bin
  expect_updated 2 image_hw_1_1.bin
  expect_updated 3 image_hw_1_1.bin
  check --seen "$(cat log)" "module 3's unit started while unit 1 wrote" \
    test "$(grep -n '^1-3: unit 3 starts' log | cut -d: -f1)" -lt "$(grep -n '^1-1: \*' log | cut -d: -f1)"
  expect_records "1-1 1 written 0 40 1.1" "1-2 2 written 0 40 1.1" "1-3 3 written 0 40 1.1"
}

# A module pulled out in its write: its unit fails, the port takes the next module, and the unit
# beside it writes on.
station_module_pulled_in_its_write() {
  module_at 1
  module_at 2 --pull-at writing:2+300
  start_station /dev/null --report report.json
  wait_for 40 '^1-2: ready for the next module' && wait_for 40 '^1-1: take the module away'
  interrupt_station
  wait_station
  expect_status 1
  expect_updated 1 image_hw_1_1.bin
  check --seen "$(story_of 1-2)" "the unit failed in its write" \
    grep -qE '^unit 2 ended: failed: Error in data (send|write) command$' <(story_of 1-2)
}

# One port over a shift: the written module reboots and comes back (not a new unit), is pulled
# out, and the next module plugged in there is the next unit.
station_next_module_at_the_same_port() {
  module_at 1 --pull-at rebooted:1+1000
  bus+=(--module --port 1 --plug-at pulled:1+1000 --flash-out flash-1b.bin)
  run_station --units 2 --report report.json
  expect_status 0
  expect_story_begins 1-1 "$(written_story 1 1.1)
waiting for the module to come back from its restart
take the module away; the next module plugged in here is the next unit
ready for the next module
$(written_story 2 1.1)"
  check "the first module holds its image" cmp -s flash-1.bin "$firmware/image_hw_1_1.bin"
  check "the next module holds its image" cmp -s flash-1b.bin "$firmware/image_hw_1_1.bin"
  expect_records "1-1 1 written 0 40 1.1" "1-1 2 written 0 40 1.1"
}

# Hotplug events can be lost. A module taken away whose "remove" is lost: the next module at its
# port, at another address, is the next unit. And a module whose "add" is lost, plugged in while
# the station has nothing else to look at: a fresh look, a libusb context started for it, finds it.
station_lost_events_found_by_fresh_looks() {
  module_at 1 --pull-at rebooted:1+1000 --drop-uevent remove:3
  bus+=(--module --port 1 --plug-at pulled:1+500 --pull-at rebooted:2+500 --flash-out flash-1b.bin)
  module_at 2 --plug-at pulled:2+1000 --drop-uevent add:1
  start_station /dev/null --units 3
  wait_for 60 '^1-2: unit 3 starts'
  wait_station
  expect_status 0
  check "the next module at port 1 holds its image" cmp -s flash-1b.bin "$firmware/image_hw_1_1.bin"
  expect_updated 2 image_hw_1_1.bin
  check --seen "$(cat log)" "three units, two at port 1" \
    equal "$(grep -c '^1-1: unit [0-9]* starts' log):$(grep -c '^1-2: unit [0-9]* starts' log)" 2:1
}

# The screen as a terminal shows it: the cursor movements and erasures the rows use, replayed.
replay_screen() { # RAW_OUTPUT
  python3 - "$1" <<'EOF'
import re, sys
screen, row = [""], 0
data = open(sys.argv[1], "rb").read().decode("utf-8", "replace").replace("\r\n", "\n")
for token in re.findall(r"\x1b\[\d*[AJ]|\r|\n|[^\x1b\r\n]+", data):
    if token == "\n":
        row += 1
        screen[row:row + 1] = screen[row:row + 1] or [""]
    elif token == "\r":
        pass
    elif token.endswith("A"):
        row -= int(token[2:-1] or 1)
    elif token.endswith("J"):
        del screen[row + 1:]
        screen[row] = ""
    else:
        screen[row] += token
print("\n".join(screen).rstrip("\n"))
EOF
}

# The station with input at its end in a pseudo-terminal of 120 columns (script(1)), after a shell
# command that runs beside it; its output in terminal.raw, the screen in screen.txt; sets status.
run_station_at_a_terminal() { # SHELL_COMMAND STATION_ARGUMENT...
  local beside=$1
  shift
  script -qfec "stty cols 120; $beside '$emulator' ${bus[*]} -- '$updater' --station $* </dev/null" \
    /dev/null </dev/null >terminal.raw 2>&1
  status=$?
  replay_screen terminal.raw >screen.txt
}

# At a terminal: one row per port, redrawn in place, the totals and where the next Enter goes;
# the screen, as a terminal shows it, ends with the rows of four units, one of them failed.
station_rows_at_a_terminal() {
  module_at 1
  module_at 2
  module_at 3 --fault stall@block=12,chunk=0
  module_at 4 --hw 1.2
  run_station_at_a_terminal '' --units 4
  expect_status 1
  local rows
  rows=$(grep -A6 '^  port  unit' screen.txt)
  check --seen "$(cat screen.txt)" "the screen ends with the rows, drawn once" \
    equal "$(grep -c '^  port  unit' screen.txt)" 1
  check --seen "$rows" "a row per port" test "$(grep -cE '^  1-[1-4] ' <<<"$rows")" -eq 4
  check --seen "$rows" "three written, one failed" \
    test "$(grep -c ' written$' <<<"$rows")" -eq 3 -a "$(grep -c 'failed, take away ############.* Error in data send command' <<<"$rows")" -eq 1
  check --seen "$rows" "the totals" grep -q '^  written 3  failed 1  interrupted 0  running 0' <<<"$rows"
  check --seen "$rows" "the input's end" grep -qxF '  no input: every wait goes on at once' <<<"$rows"
  check --seen "$(tr '\033' E <terminal.raw | head -c 2000)" "the rows were redrawn in place" \
    grep -q $'\e\\[7A\e\\[J' terminal.raw
  check --seen "$(cat screen.txt)" "the lines above the rows keep their ports" \
    grep -qxF "1-3: unit 3 ended: failed: Error in data send command" screen.txt
}

# Ctrl-C typed at a terminal reaches the whole foreground process group, the emulator and the
# station both: the station still sees it once, so its unit in the write is not interrupted.
station_ctrl_c_once_at_a_terminal() {
  module_at 1
  python3 - "$emulator" "${bus[@]}" -- sh -c 'exec "$0" --station --units 1 </dev/null >log 2>errors' \
    "$updater" <<'EOF'
import os, pty, select, sys, time
command = sys.argv[1:]
pid, terminal = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
screen, typed, deadline = b"", False, time.monotonic() + 60
while time.monotonic() < deadline:
    if not typed and os.path.exists("log") and "Ready to program" in open("log").read():
        time.sleep(0.3)  # into the write
        os.write(terminal, b"\x03")
        typed = True
    if select.select([terminal], [], [], 0.05)[0]:
        try:
            data = os.read(terminal, 4096)
        except OSError:
            break
        if not data:
            break
        screen += data
open("terminal.raw", "wb").write(screen)
open("status", "w").write(str(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])))
EOF
  status=$(cat status)
  expect_status 0
  check --seen "$(cat log)" "the station stopped taking units" grep -q '^station: stopping: no new units' log
  check --seen "$(cat log)" "the unit was not interrupted" not grep -q -e '^station: interrupting' -e '^1-1: .*Interrupted' log
  check --seen "$(cat log)" "its write went on to its end" grep -qxF '1-1: Write complete. Reboot.' log
  expect_updated 1 image_hw_1_1.bin
  check --seen "$(cat terminal.raw)" "the emulator left the Ctrl-C to the station" \
    not grep -q 'stopping the program' terminal.raw
}

# A window made narrower while the station runs: the rows drawn afterwards fit the new width
# rather than wrap at every redraw.
station_rows_follow_a_resized_window() {
  module_at 1
  module_at 2 --hw 1.2
  run_station_at_a_terminal '(sleep 2; stty cols 60 </dev/tty) &' --units 2
  expect_status 0
  local rows
  rows=$(sed -n '/^  port  unit/,/^  no input/p' screen.txt)
  check --seen "$(cat screen.txt)" "the screen ends with the rows" test -n "$rows"
  check --seen "$rows" "the rows drawn after the change fit in 59 columns, with the short bar" \
    test "$(awk '{ if (length($0) > longest) longest = length($0) } END { print longest + 0 }' <<<"$rows")" -le 59 \
    -a "$(grep -cE '^  1-[12] +#[12] +[a-z ,]+ #{20} ' <<<"$rows")" -eq 2
  check --seen "$(cat screen.txt)" "both units written" \
    grep -qxF 'station: ended after 2 units: 2 written, 0 failed, 0 interrupted' screen.txt
  check --seen "$(tr '\033' E <terminal.raw | head -c 3000)" "the rows had the whole bar before" \
    grep -aqE '1-1 +#1 +[a-z ,]+ [.#]{40} ' terminal.raw
}

declare -F "station_$case" >/dev/null || {
  echo "no case $case" >&2
  exit 2
}
"station_$case"
finish
