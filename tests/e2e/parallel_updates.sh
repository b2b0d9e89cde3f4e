#!/usr/bin/env bash
# Several modules on one emulated bus and several copies of the program side by side, as a
# production line runs them: one copy per port (--port), all appending to one report (--report).
# Each case is a function parallel_NAME below; tests/e2e/CMakeLists.txt makes a test
# e2e.parallel.NAME of each.
# Usage: parallel_updates.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR CASE
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
source "$(dirname "$0")/e2e_common.sh"

emulator=$1 updater=$2 firmware=$3 case=$4
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
enter_work_folder "$work" || exit 1
stand_in_warning=$(stand_in_warning_of "$updater")

# Three modules at ports 1-1, 1-2 and 1-3; the one at 1-2 has hardware revision 1.2, so that a
# copy that wrote another port's module would leave the wrong image. Every module's requests go
# into one log, each line led by the module's number.
three_modules=(--port 1 --flash-out flash-1.bin --request-log requests.log
  --module --port 2 --hw 1.2 --flash-out flash-2.bin
  --module --port 3 --flash-out flash-3.bin)

# Runs the commands of a script (here, as text) under the emulated bus; sets status.
under_bus() {
  printf '%s\n' "$1" >copies.sh
  "$emulator" "${three_modules[@]}" -- bash copies.sh >emulator.out 2>emulator.err
  status=$?
  check --seen "$(cat emulator.out emulator.err)" "the emulator and its script end with 0" \
    test "$status" -eq 0
}

# The script's view: where the program is, and how each copy is run.
script_head="updater='$updater'
copy() { # PORT NAME [ARGUMENTS...]: one copy pinned to PORT, in the background; its pid in NAME.pid
  local port=\$1 name=\$2
  shift 2
  \"\$updater\" --port \"\$port\" --report report.json \"\$@\" </dev/null >\"\$name.out\" 2>\"\$name.err\" &
  echo \$! >\"\$name.pid\"
}
finished() { # NAME: waits for that copy and keeps its status
  wait \"\$(cat \"\$1.pid\")\"
  echo \$? >\"\$1.status\"
}"

expect_copy() { # NAME STATUS: the copy ended with that status, its standard error held no more
  # than the stand-in warning
  check --seen "$(cat "$1.out")" "copy $1 ends with status $2" equal "$(cat "$1.status")" "$2"
  local errors
  errors=$(grep -vxF -- "${stand_in_warning:-no warning}" "$1.err")
  check --seen "$errors" "copy $1 said nothing else on standard error" empty "$errors"
}

expect_updated_to_its_final_reset() { # MODULE IMAGE: updated once, the final reset its last request
  expect_updated "$1" "$2"
  check "module $1's last request is the final reset" \
    equal "$(requests_of "$1" | tail -n 1)" "loader reset 0 2"
}

# Every line of the report parses as JSON; prints one line per record, sorted, with the fields
# that matter here.
report_summary() {
  python3 -c '
import json, sys
lines = open("report.json").read().splitlines()
for line in lines:
    r = json.loads(line)
    assert r["record"] == 1, r
    print(r["port"], r["result"], r["revision"], r["image_sha256"], r["blocks_written"], r["exit_status"])
' | sort
}

sha_of() {
  sha256sum "$firmware/$1" | cut -d' ' -f1
}

# Three copies, three ports, one shared report: every module gets its own image, from its own
# copy only, and the report holds three valid records.
parallel_three_copies_three_ports() {
  under_bus "$script_head
for port in 1-1 1-2 1-3; do copy \$port \$port; done
for port in 1-1 1-2 1-3; do finished \$port; done"
  local port
  for port in 1-1 1-2 1-3; do
    expect_copy "$port" 0
    check --seen "$(cat "$port.out")" "copy $port wrote its module" grep -qx 'Write complete. Reboot.' "$port.out"
  done
  expect_updated_to_its_final_reset 1 image_hw_1_1.bin
  expect_updated_to_its_final_reset 2 image_hw_1_2.bin
  expect_updated_to_its_final_reset 3 image_hw_1_1.bin
  local summary expected
  summary=$(report_summary)
  expected="1-1 written 1.1 $(sha_of image_hw_1_1.bin) 40 0
1-2 written 1.2 $(sha_of image_hw_1_2.bin) 40 0
1-3 written 1.1 $(sha_of image_hw_1_1.bin) 40 0"
  check --seen "$(cat report.json)" "the report holds three valid records, one per port" \
    equal "$summary" "$expected"
}

# A copy aimed at a module that another copy holds stops at once and sends nothing; a copy on
# another port meanwhile runs as if alone. The first copy waits at its first prompt, with its
# input held open, until the others are done.
parallel_busy_port_refused() {
  under_bus "$script_head
mkfifo hold
\"\$updater\" --port 1-2 --report report.json <hold >holder.out 2>holder.err &
echo \$! >holder.pid
exec 3>hold
# The holder takes the lock before its first prompt; on a busy machine (or under the sanitizers)
# the prompt may take a while. The kernel's list of Unix sockets then shows the lock's socket,
# and the holder's descriptors hold it: looked at there, never tried, since a try would hold the
# lock for a moment and could make the holder itself find the module busy.
held=no
for _ in \$(seq 1200); do
  if grep -q 'press Enter' holder.out; then
    inode=\$(awk '\$8 == \"@kald12-update/1-2\" { print \$7 }' /proc/net/unix)
    [ -n \"\$inode\" ] && find /proc/\$(cat holder.pid)/fd -lname \"socket:\\[\$inode\\]\" | grep -q . &&
      held=yes
    break
  fi
  kill -0 \$(cat holder.pid) 2>/dev/null || break
  sleep 0.05
done
echo \$held >holder.held
start=\$(date +%s%N)
copy 1-2 second
finished second
echo \$(( (\$(date +%s%N) - start) / 1000000 )) >second.ms
copy 1-1 other
finished other
exec 3>&-
finished holder"
  check "the first copy holds the module's lock while it waits" equal "$(cat holder.held)" yes
  expect_copy second 255
  check --seen "$(cat second.out)" "the second copy says who holds the module" \
    equal "$(tail -n 1 second.out)" "The module at port 1-2 is being updated by another kald12-update"
  check --seen "$(cat second.ms) ms" "the second copy stops at once" test "$(cat second.ms)" -lt 2000
  expect_copy other 0
  expect_copy holder 0
  expect_updated_to_its_final_reset 1 image_hw_1_1.bin
  expect_updated_to_its_final_reset 2 image_hw_1_2.bin
  check "module 3 was left alone" empty "$(requests_of 3)"
  local summary expected
  summary=$(report_summary)
  expected="1-1 written 1.1 $(sha_of image_hw_1_1.bin) 40 0
1-2 busy None None 0 255
1-2 written 1.2 $(sha_of image_hw_1_2.bin) 40 0"
  check --seen "$(cat report.json)" "the report holds the busy copy's record too" \
    equal "$summary" "$expected"
}

# --list shows the three modules in port order, and sends none of them anything.
parallel_list_shows_the_ports_in_order() {
  under_bus "$script_head
\"\$updater\" --list >list.out 2>list.err
echo \$? >list.status"
  expect_copy list 0
  check --seen "$(cat list.out)" "one line per module, by port" \
    grep -qzE '^1-1 KALD12 \(1:[0-9]+\)
1-2 KALD12 \(1:[0-9]+\)
1-3 KALD12 \(1:[0-9]+\)
$' list.out
  check "no module got a request" empty "$(cat requests.log)"
}

declare -F "parallel_$case" >/dev/null || { echo "no case $case" >&2; exit 2; }
"parallel_$case"
finish
