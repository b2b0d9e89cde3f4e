#!/usr/bin/env bash
# The program run the ways people really run it, under the emulated module: interrupted at each
# point of the dialogue, read through a pipe, killed, writing into a full device or a closed
# pipe, started with a standard stream closed, and watched on a terminal. Each case is a
# function safe_NAME below; tests/e2e/CMakeLists.txt makes a test e2e.safe.NAME of each.
# Usage: safe_runs.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR CASE
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/e2e_common.sh"

emulator=$1 updater=$2 firmware=$3 case=$4
work=$(mktemp -d) || exit 1
trap 'kill_leftovers; rm -rf "$work"' EXIT
enter_work_folder "$work" || exit 1

block=4096
prompt_operative='Device is not in frmloader mode! Hold the display touched and press Enter'
prompt_ready='Ready to program! Press Enter to start'
emulator_pid=
stand_in_warning=$(stand_in_warning_of "$updater")

kill_leftovers() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null
    wait "$emulator_pid" 2>/dev/null
  fi
}

# Starts the emulator in the background with standard input from FILE and output to out,
# standard error to err: start_run INPUT EMULATOR_OPTION... -- PROGRAM_ARGUMENT...
start_run() {
  local input=$1 options=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    options+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  "$emulator" --flash-out flash --request-log requests "${options[@]}" -- "$updater" "$@" \
    <"$input" >out 2>err 3>&- &
  emulator_pid=$!
}
# The program's process: the emulator's only child, once it has one (up to 10 s).
program_pid() {
  wait_until 10 pgrep -P "$emulator_pid" >/dev/null || return 1
  pgrep -P "$emulator_pid" | head -n 1
}
# Waits up to 20 s until the file has a line that is exactly LINE.
wait_for_line() { # FILE LINE
  wait_until 20 grep -qxF -- "$2" "$1" 2>/dev/null && return 0
  fail "'$2' appeared in $1" "$(cat "$1" 2>/dev/null)"
  return 1
}
stars_in() { tr -cd '*' <"$1" | wc -c; }
has_stars() { [ "$(stars_in "$1")" -ge "$2" ]; } # FILE N
# Waits up to 20 s until the file shows at least N stars.
wait_for_stars() { # FILE N
  wait_until 20 has_stars "$1" "$2" && return 0
  fail "$2 stars appeared in $1" "$(cat "$1")"
  return 1
}
# Waits for the emulator started by start_run; sets status.
wait_run() {
  wait "$emulator_pid"
  status=$?
  emulator_pid=
}
# A FIFO for standard input, held open here so that the program's reads wait for what this
# test writes to descriptor 3 (which the runs do not inherit: closing it ends their input).
open_input() {
  mkfifo input
  exec 3<>input
}

expect_status() { check "exit status $2" equal "$1" "$2"; }
expect_output() { # EXPECTED_TEXT [FILE]
  check --seen "$(diff <(printf '%s\n' "$1") "${2:-out}")" "the output is exactly as expected" \
    diff -q <(printf '%s\n' "$1") "${2:-out}"
}
expect_stderr() { # EXPECTED_LINE... (after the stand-in warning, where the build has one)
  local expected=("$@")
  [ -n "$stand_in_warning" ] && expected=("$stand_in_warning" "${expected[@]}")
  local text=
  [ ${#expected[@]} -gt 0 ] && text=$(printf '%s\n' "${expected[@]}")
  check --seen "$(cat err)" "standard error holds exactly what it should" equal "$(cat err)" "$text"
}
# The flash holds the first BLOCKS blocks of IMAGE (1.1 or 1.2) and is erased behind them.
expect_flash() { # BLOCKS IMAGE [FILE]
  local blocks=$1 image=$firmware/image_hw_${2/./_}.bin file=${3:-flash}
  check "the flash holds the first $blocks blocks of image $2" \
    cmp -s -n $((blocks * block)) "$file" "$image"
  check "the flash is erased behind block $blocks" \
    cmp -s <(tail -c +$((blocks * block + 1)) "$file") \
    <(head -c $(((40 - blocks) * block)) /dev/zero | tr '\0' '\377')
}
expect_requests() { # COUNT LAST [FILE]
  local file=${3:-requests}
  check --seen "$(grep -c . "$file")" "the module received $1 requests" \
    test "$(grep -c . "$file")" -eq "$1"
  check --seen "$(tail -n 1 "$file")" "the last request was '$2'" \
    equal "$(tail -n 1 "$file")" "1 $2"
}

typical_1_1="Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.1
$prompt_operative
Version: frm:255.0, io:1.0 hw:1.1
$prompt_ready
****************************************
Write complete. Reboot."

# --- interruptions ----------------------------------------------------------------------------

safe_sigint_at_the_first_prompt() {
  open_input
  start_run input --
  wait_for_line out "$prompt_operative" && kill -INT "$(program_pid)"
  wait_run
  expect_status "$status" $((128 + 2))
  expect_output "Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.1
$prompt_operative
Interrupted before the reset: the module runs its firmware as before."
  expect_stderr
  expect_flash 0 1.1
  expect_requests 1 "operative version 0 2"
  expect_no_testbed_left
}

safe_sighup_in_the_pause() {
  start_run /dev/null --hw 1.2 --
  wait_for_line out "$prompt_operative" && sleep 1 && kill -HUP "$(program_pid)"
  wait_run
  expect_status "$status" $((128 + 1))
  expect_output "Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.2
$prompt_operative
Interrupted after the reset: the module is restarting, nothing written yet. To finish, run: kald12-update --port 1-2 hw 258"
  expect_stderr
  expect_flash 0 1.2
  expect_requests 2 "operative reset 0 2"
  expect_no_testbed_left
}

safe_sigterm_at_the_second_prompt() {
  open_input
  start_run input --
  wait_for_line out "$prompt_operative" && printf '\n' >&3
  wait_for_line out "$prompt_ready" && kill -TERM "$(program_pid)"
  wait_run
  expect_status "$status" $((128 + 15))
  expect_output "Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.1
$prompt_operative
Version: frm:255.0, io:1.0 hw:1.1
$prompt_ready
Interrupted: the module is in its loader with 0 of 40 blocks written. To finish, run: kald12-update --port 1-2 hw 257"
  expect_stderr
  expect_flash 0 1.1
  expect_requests 3 "loader version 0 2"
  expect_no_testbed_left
}

# Stopped during the write, the module keeps the blocks written; the command the line gives
# then finishes the job on that same flash.
safe_sigint_mid_write_then_the_printed_command_finishes() {
  start_run /dev/null --hw 1.2 --
  wait_for_stars out 8 && kill -INT "$(program_pid)"
  wait_run
  expect_status "$status" $((128 + 2))
  local written
  written=$(stars_in out)
  check --seen "$written" "the run stopped during the write" test "$written" -lt 40
  # Like a failure's first line, the line follows the last star.
  local line="Interrupted: the module is in its loader with $written of 40 blocks written. To finish, run: kald12-update --port 1-2 hw 258"
  expect_output "Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.2
$prompt_operative
Version: frm:255.0, io:1.0 hw:1.2
$prompt_ready
$(printf '%*s' "$written" '' | tr ' ' '*')$line"
  expect_stderr
  expect_flash "$written" 1.2
  # The exchange in flight ends, then nothing more: at most the 69 data sends of the next block.
  local received
  received=$(grep -c . requests)
  check --seen "$received" "the module received the requests of $written blocks and part of one" \
    test "$received" -ge $((3 + written * 70)) -a "$received" -lt $((3 + (written + 1) * 70))
  # A signal taken during a block's data write lets that block end with its star: the last
  # request is then that data write.
  check --seen "$(tail -n 1 requests)" "the last request went to the loader" \
    grep -qE '^1 loader data-(send|write) ' <(tail -n 1 requests)
  expect_no_testbed_left

  # The command as the line gives it, on the flash the interrupted run left.
  local command=${line##*run: }
  mv flash interrupted.flash
  read -ra words <<<"${command#kald12-update }"
  "$emulator" --start loader --hw 1.2 --flash-in interrupted.flash --flash-out flash \
    --request-log recovery.requests -- "$updater" "${words[@]}" </dev/null >out 2>err
  status=$?
  expect_status "$status" 0
  expect_output "Found KALD12 (1:5)
Version: frm:255.0, io:1.0 hw:1.2
$prompt_ready
****************************************
Write complete. Reboot."
  expect_flash 40 1.2
  expect_requests 2802 "loader reset 0 2" recovery.requests
}

# Two modules attached, the run pinned to the second: the printed command names its port, so that
# run as printed it finishes that module, and the first one listed, of another revision, gets
# nothing. Without the port it would serve the first module listed.
safe_printed_command_finishes_the_module_of_its_port() {
  start_run /dev/null --hw 1.1 --flash-out flash-1 --request-log requests-1 \
    --module --hw 1.2 --port 1 --flash-out flash --request-log requests -- --port 1-1
  wait_for_stars out 8 && kill -INT "$(program_pid)"
  wait_run
  expect_status "$status" $((128 + 2))
  local written line
  written=$(stars_in out)
  line=$(tail -n 1 out)
  check --seen "$line" "the line names the port and the revision of the module served" \
    grep -qE "To finish, run: kald12-update --port 1-1 hw 258$" <<<"$line"
  check --seen "$(cat requests-1)" "the other module received nothing" test ! -s requests-1

  local command=${line##*run: }
  mv flash interrupted.flash
  read -ra words <<<"${command#kald12-update }"
  "$emulator" --hw 1.1 --flash-out flash-1 --request-log requests-1 \
    --module --start loader --hw 1.2 --port 1 --flash-in interrupted.flash --flash-out flash \
    --request-log requests -- "$updater" "${words[@]}" </dev/null >out 2>err
  status=$?
  expect_status "$status" 0
  expect_flash 40 1.2
  check --seen "$(cat requests-1)" "the module at the other port received nothing" \
    test ! -s requests-1
  expect_flash 0 1.1 flash-1
  check "the run took $written blocks first" test "$written" -lt 40
}

safe_sigterm_at_the_last_wait_ends_as_written() {
  open_input
  printf '\n\n' >&3 # the first two waits; the last one waits on
  start_run input --
  wait_for_line out "Write complete. Reboot." && sleep 0.3 && kill -TERM "$(program_pid)"
  wait_run
  expect_status "$status" 0
  expect_output "$typical_1_1"
  expect_stderr
  expect_flash 40 1.1
  expect_requests 2804 "loader reset 0 2"
}

# With someone to answer, a module that came back in its application is asked about again.
safe_answered_prompts_ask_again_after_a_reset_without_touch() {
  printf '\n\n\n\n' >keys
  start_run keys --touch 2 --
  wait_run
  expect_status "$status" 0
  expect_output "Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.1
$prompt_operative
Version: frm:1.3, io:1.0 hw:1.1
$prompt_operative
Version: frm:255.0, io:1.0 hw:1.1
$prompt_ready
****************************************
Write complete. Reboot."
  expect_stderr
  expect_flash 40 1.1
  expect_requests 2806 "loader reset 0 2"
}

# --- output that goes somewhere else than a terminal ----------------------------------------

safe_a_pipe_reader_sees_the_first_prompt_before_enter() {
  open_input
  mkfifo output
  "$emulator" --request-log requests -- "$updater" <input >output 2>err 3>&- &
  emulator_pid=$!
  exec 4<output
  local seen=() line
  while IFS= read -r -t 20 line <&4; do
    seen+=("$line")
    [ "$line" = "$prompt_operative" ] && break
  done
  check --seen "$(printf '%s\n' "${seen[@]}")" "the prompt came through the pipe while the program waits" \
    equal "${seen[-1]:-}" "$prompt_operative"
  check "the program is still waiting for Enter" kill -0 "$(program_pid)"
  printf '\n' >&3
  exec 3>&- # Enter, then the end of input: the later waits go on at once
  while IFS= read -r -t 30 line <&4; do seen+=("$line"); done
  wait_run
  expect_status "$status" 0
  printf '%s\n' "${seen[@]}" >through_the_pipe
  expect_output "$typical_1_1" through_the_pipe
  expect_requests 2804 "loader reset 0 2"
}

safe_a_killed_redirected_run_keeps_its_log() {
  open_input
  start_run input --
  wait_for_line out "$prompt_operative"
  kill -KILL "$(program_pid)"
  wait_run
  expect_status "$status" $((128 + 9))
  expect_output "Found KALD12 (1:5)
Version: frm:1.3, io:1.0 hw:1.1
$prompt_operative"
  expect_no_testbed_left
}

safe_a_reader_that_goes_away_does_not_stop_the_update() {
  "$emulator" --flash-out flash --request-log requests -- "$updater" </dev/null 2>err | head -c 1 >first
  status=${PIPESTATUS[0]}
  expect_status "$status" 0
  check --seen "$(cat first)" "the reader took the first byte" equal "$(cat first)" F
  expect_stderr "kald12-update: the output could not be written"
  expect_flash 40 1.1
  expect_requests 2804 "loader reset 0 2"
}

safe_a_full_device_does_not_stop_the_update() {
  "$emulator" --flash-out flash --request-log requests -- "$updater" </dev/null >/dev/full 2>err
  status=$?
  expect_status "$status" 0
  expect_stderr "kald12-update: the output could not be written"
  expect_flash 40 1.1
  expect_requests 2804 "loader reset 0 2"
}

# A report file that cannot be opened stops the run before the module is touched: status 2, one
# line on standard error, nothing on standard output, and no request to the module.
safe_a_report_that_cannot_be_opened_leaves_the_module_untouched() {
  local report reason
  for report in "missing/r.json:No such file or directory" ".:Is a directory"; do
    reason=${report#*:} report=${report%%:*}
    echo "--report $report"
    "$emulator" --flash-out flash --request-log requests -- "$updater" --report "$report" \
      </dev/null >out 2>err
    status=$?
    expect_status "$status" 2
    check --seen "$(cat err)" "standard error holds one line that names the file and the reason" \
      equal "$(cat err)" "kald12-update: cannot write the report to $report: $reason"
    check --seen "$(cat out)" "nothing on standard output" test ! -s out
    check --seen "$(head -n 3 requests)" "the module received no request" test ! -s requests
    expect_flash 0 1.1
  done
  check "no folder or file was made for the report" test ! -e missing
}

# --- closed standard streams -----------------------------------------------------------------

# Whether the process now runs the updater (and no longer the shell that starts it).
runs_the_updater() { [ "$(readlink "/proc/$1/exe")" = "$(readlink -f "$updater")" ]; } # PID

# The program is started with the stream closed (the emulator's own stays open); in the 5 s
# pause after the reset its descriptor shows where the stream went.
closed_stream_run() { # DESCRIPTOR SHELL_COMMAND_THAT_STARTS_THE_PROGRAM_AS_$0
  local descriptor=$1 pid
  "$emulator" --flash-out flash --request-log requests -- sh -c "$2" "$updater" \
    </dev/null >out 2>err &
  emulator_pid=$!
  pid=$(program_pid)
  wait_until 5 runs_the_updater "$pid"
  sleep 2
  check --seen "$(readlink "/proc/$pid/fd/$descriptor")" \
    "descriptor $descriptor is the null device, no descriptor of libusb" \
    equal "$(readlink "/proc/$pid/fd/$descriptor")" /dev/null
  wait_run
  expect_status "$status" 0
  expect_flash 40 1.1
  expect_requests 2804 "loader reset 0 2"
}

safe_closed_standard_input() {
  # shellcheck disable=SC2016 # the inner shell expands $0
  closed_stream_run 0 'exec "$0" <&-'
  expect_output "$typical_1_1"
  expect_stderr
}

safe_closed_standard_output() {
  # shellcheck disable=SC2016 # the inner shell expands $0
  closed_stream_run 1 'exec "$0" >&-'
  check --seen "$(cat out)" "nothing reached the emulator's output" test ! -s out
  expect_stderr
}

# --- a terminal ------------------------------------------------------------------------------

# Each star reaches the terminal as its block is written: with the module silent for 2 s in
# block 20, the 20 stars are there long before the time-out's line.
safe_each_star_reaches_the_terminal_as_its_block_is_written() {
  script -qfec "'$emulator' --start loader --fault timeout@block=20,chunk=0 -- '$updater' hw 257" \
    /dev/null </dev/null | while IFS= read -r -n 1 -d '' character; do
    printf '%s %s\n' "$EPOCHREALTIME" "$character"
  done >arrivals
  local stars last_star error_at
  stars=$(awk '$2 == "*"' arrivals | wc -l)
  check --seen "$stars" "20 stars reached the terminal" test "$stars" -eq 20
  last_star=$(awk '$2 == "*" {t = $1} END {print t}' arrivals)
  error_at=$(awk '$2 == "r" {print $1; exit}' < <(sed -n '/ \*$/,$p' arrivals))
  check --seen "last star at $last_star, read error at $error_at" \
    "the last star was on the terminal over a second before the time-out's line" \
    awk -v s="$last_star" -v e="$error_at" 'BEGIN { exit !(e - s > 1.0) }'
}

declare -F "safe_$case" >/dev/null || {
  echo "no case $case" >&2
  exit 2
}
"safe_$case"
finish
