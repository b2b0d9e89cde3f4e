#!/usr/bin/env bash
# One system scenario: the unmodified kald12-update in a QEMU guest, on a real Linux kernel's USB
# host stack (xHCI controller, enumeration, udev), against the emulated module (kald12-redir)
# plugged into the guest's controller over usbredir. The scenario boots its own guest (made
# ready by prepare-guest.sh, the tests' fixture), reads the program's output and exit status
# from the guest's console, and checks them together with what the module received and holds in
# its flash. Each scenario is a function scenario_NAME below; tests/system/CMakeLists.txt makes
# a test system.NAME of each (system.ARCH.NAME in a cross-build), so a new scenario is one new
# function here.
#
# Usage: run_scenario.sh BUILD_DIR ARCH NAME: ARCH is the guest's architecture (amd64, arm64,
# armhf; tests/system/architectures.sh), that of the build's program. Keeps the scenario's
# console, module messages, request log and flash under BUILD_DIR/system-tests/NAME.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
source "$here/architectures.sh"
usage="usage: run_scenario.sh BUILD_DIR ARCH NAME"
build_dir=$(cd "${1:?$usage}" && pwd) || exit 2
arch=${2:?$usage}
name=${3:?$usage}
root=$(cd "$here/../.." && pwd)
# The module is a program of this machine: of this build, or of the machine's own build
# (KALD12_REDIR) when this one is a cross-build.
redir=${KALD12_REDIR:-$build_dir/emulator/usbredir/kald12-redir}
firmware=$root/firmware
guest=$build_dir/system-guest
dir=$build_dir/system-tests/$name

# A guest that has not ended by then has hung; no scenario needs half of it.
readonly GUEST_TIME_LIMIT_S=90
readonly BLOCK_SIZE=4096
readonly IMAGE_SIZE=163840
second_module_options=()

# --- running one guest -------------------------------------------------------------------------

# Boots a guest against the emulated module(s). Set before calling:
#   module_options  kald12-redir's options for the module under test
#   guest_args      kald12-update's arguments in the guest
#   modules         1, or 2 for a second module (see port_of)
#   second_module_options  kald12-redir's options for the second module (--plug-at, ...)
#   waited_modules  how many modules the guest waits for before it starts the program (default:
#                   modules; fewer when one is plugged in later)
#   udevd           yes, or no to leave udevd out of the guest
#   ports           empty, or the ports at which one copy each runs side by side (--port,
#                   --report on one shared file); see copy_status, copy_output and reports
#   second          yes: a second copy, another user's with a runtime directory of its own,
#                   runs while the first (root's) waits at its first prompt; see second_status
#                   and second_output
#   folders         shut: /run/lock is root's 0755 and /tmp read-only in the guest
# Leaves in $dir: console.log, redir.log, requests.log, flash-1.bin (and flash-2.bin); sets
# output (the program's lines), status (its exit status, or "none") and kernel (the kernel's
# lines about the modules).
boot_guest() {
  local sockets
  sockets=$(mktemp -d "${TMPDIR:-/tmp}/kald12-system.XXXXXX") # short: socket paths are limited
  local redir_args=(--socket="$sockets/1" --flash-out="$dir/flash-1.bin"
    --request-log="$dir/requests.log" --log="$dir/redir.log" --verbose "${module_options[@]}")
  # shellcheck disable=SC2054 # QEMU's options are comma-separated
  local usb_devices=(-device qemu-xhci,id=xhci) module
  for module in $(seq "$modules"); do
    # shellcheck disable=SC2054
    usb_devices+=(-chardev "socket,id=module$module,path=$sockets/$module"
      -device "usb-redir,chardev=module$module,bus=xhci.0,port=$(port_of "$module")")
  done
  if [ "$modules" = 2 ]; then
    redir_args+=(--module --socket="$sockets/2" --flash-out="$dir/flash-2.bin"
      "${second_module_options[@]}")
  fi

  "$redir" "${redir_args[@]}" </dev/null >"$dir/redir.out" 2>&1 &
  local redir_pid=$! waited=0
  while [ ! -S "$sockets/$modules" ] && [ $waited -lt 100 ] && kill -0 $redir_pid 2>/dev/null; do
    sleep 0.05
    waited=$((waited + 1))
  done

  # The console goes to a file and standard input stays closed: nothing here needs a terminal.
  timeout --kill-after=5 $GUEST_TIME_LIMIT_S "${GUEST_QEMU[@]}" -m 256 \
    -smp 1 -nodefaults -no-user-config -display none -monitor none -no-reboot \
    -serial file:"$dir/console.log" -kernel "$guest/kernel" -initrd "$guest/initramfs.cpio" \
    -append "console=$GUEST_CONSOLE quiet loglevel=4 panic=-1 kald12_modules=${waited_modules:-$modules} kald12_udevd=${udevd:-yes} kald12_folders=${folders:-open} kald12_second=${second:-no} kald12_args=\"$guest_args\" kald12_ports=\"${ports:-}\"" \
    "${usb_devices[@]}" </dev/null >"$dir/qemu.out" 2>&1 || echo "qemu ended with status $?" >>"$dir/qemu.out"

  # The module ends when the guest hangs up; one that does not has lost the connection's end.
  waited=0
  while kill -0 $redir_pid 2>/dev/null && [ $waited -lt 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill $redir_pid 2>/dev/null || true
  wait $redir_pid 2>/dev/null || true
  rm -rf "$sockets"

  # The serial console ends its lines with CR LF.
  tr -d '\r' <"$dir/console.log" >"$dir/console.txt"
  output=$(sed -n '/^@@kald12 run/,/^@@kald12 status/{/^@@kald12/d;p}' "$dir/console.txt")
  status=$(sed -n 's/^@@kald12 status \([0-9]*\)$/\1/p' "$dir/console.txt")
  status=${status:-none}
  kernel=$(sed -n 's/^@@kald12 kernel //p' "$dir/console.txt")
  local error
  while IFS= read -r error; do
    fail "the guest: $error"
  done < <(sed -n 's/^@@kald12 error //p' "$dir/console.txt")
}

# The guest's port of module N. libusb lists the devices it finds at start by their ports in
# reverse, so with two modules the one under update sits at port 2, where the program finds it
# first, as with kald12-emu.
port_of() {
  if [ "$modules" = 2 ]; then echo $((3 - $1)); else echo 1; fi
}

# What copy N (of those started side by side, by the order of their ports) printed, and its exit
# status; the report's lines.
copy_output() {
  sed -n "s/^@@kald12 copy $1 output //p" "$dir/console.txt"
}
copy_status() {
  sed -n "s/^@@kald12 copy $1 status \([0-9]*\)$/\1/p" "$dir/console.txt"
}
reports() {
  sed -n 's/^@@kald12 report //p' "$dir/console.txt"
}
# With second=yes: what the second copy printed, and its exit status.
second_output() {
  sed -n 's/^@@kald12 second output //p' "$dir/console.txt"
}
second_status() {
  sed -n 's/^@@kald12 second status \([0-9]*\)$/\1/p' "$dir/console.txt"
}
# What the guest said of a matter ("@@kald12 MATTER: WHAT").
guest_said() {
  sed -n "s/^@@kald12 $1: //p" "$dir/console.txt"
}

# --- checks ------------------------------------------------------------------------------------

expect_status() {
  check "exit status $1" equal "$status" "$1"
}

# A whole line of the program's output, byte for byte.
expect_line() {
  check --seen "$output" "the line \"$1\"" has_line "$output" "$1"
}

expect_no_line() {
  check --seen "$output" "no line \"$1\"" not has_line "$output" "$1"
}

# The module's flash holds the first N blocks of the image and nothing (0xFF) after them.
expect_flash() {
  local flash=$1 image=$2 blocks=$3
  local written=$((blocks * BLOCK_SIZE))
  if [ ! -f "$flash" ]; then
    fail "no flash file $(basename "$flash")"
    return
  fi
  if [ "$written" -gt 0 ] && ! cmp -s -n "$written" "$flash" "$firmware/$image"; then
    fail "$(basename "$flash"): the first $blocks blocks are not those of $image"
  fi
  local rest
  rest=$(tail -c +$((written + 1)) "$flash" | tr -d '\377' | wc -c)
  [ "$rest" -eq 0 ] || fail "$(basename "$flash"): $rest bytes written past block $blocks"
  [ "$(stat -c %s "$flash")" -eq $IMAGE_SIZE ] || fail "$(basename "$flash"): not $IMAGE_SIZE bytes"
}

# The requests module N received, one per line: "MODE COMMAND ARGUMENT LENGTH".
requests_of() {
  sed -n "s/^$1 //p" "$dir/requests.log" 2>/dev/null
}

expect_request_count() {
  local module=$1 pattern=$2 expected=$3 count
  count=$(requests_of "$module" | grep -c -- "$pattern" || true)
  [ "$count" -eq "$expected" ] || fail "module $module: $count requests like '$pattern', expected $expected"
}

# Device numbers the kernel gave the module at a port (1-1, 1-2), in order of arrival.
addresses_at() {
  sed -n "s/.*usb $1: new .*USB device number \([0-9]*\) .*/\1/p" <<<"$kernel"
}

# The address in "Found KALD12 (BUS:ADDRESS)".
found_address() {
  sed -n 's/^Found KALD12 (1:\([0-9]*\))$/\1/p' <<<"$output"
}

# The program found the module at its first address, and the kernel enumerated it again, at a
# new address, after the reset.
expect_new_address_after_reset() {
  local port=$1 first second
  first=$(addresses_at "$port" | sed -n 1p)
  second=$(addresses_at "$port" | sed -n 2p)
  if [ -z "$first" ] || [ "$(found_address)" != "$first" ]; then
    fail "the program found address $(found_address), the kernel enumerated $port as ${first:-nothing}"
  fi
  if [ -z "$second" ] || [ "$second" = "$first" ]; then
    fail "the kernel did not enumerate $port again at a new address (${first:-none}, ${second:-none})"
  fi
}

# Seconds between the kernel's first FIRST event at a port and the next THEN event there; the
# events are the words after "usb PORT: ", as "USB disconnect" or "new ".
seconds_between() { # PORT FIRST THEN
  # shellcheck disable=SC2001 # one pattern for every line
  sed 's/^\[ *\([0-9.]*\)\]/\1/' <<<"$kernel" | awk -v first="usb $1: $2" -v then="usb $1: $3" '
    index($0, first) && !at { at = $1; next }
    index($0, then) && at { printf "%.1f\n", $1 - at; exit }
  '
}

# Seconds between the kernel's first disconnect at a port and the next arrival there.
seconds_away() {
  seconds_between "$1" "USB disconnect" "new "
}

# --- the scenarios -----------------------------------------------------------------------------

# A typical run: the reset, the module at a new address, 40 blocks written, status 0.
scenario_typical_run() {
  module_options=()
  guest_args=""
  modules=1
  boot_guest
  expect_status 0
  expect_line "Found KALD12 (1:$(addresses_at 1-1 | sed -n 1p))"
  expect_line "Version: frm:1.3, io:1.0 hw:1.1"
  expect_line "Device is not in frmloader mode! Hold the display touched and press Enter"
  expect_line "Version: frm:255.0, io:1.0 hw:1.1"
  expect_line "Ready to program! Press Enter to start"
  expect_line "****************************************"
  expect_line "Write complete. Reboot."
  expect_new_address_after_reset 1-1
  expect_flash "$dir/flash-1.bin" image_hw_1_1.bin 40
  expect_request_count 1 '^operative reset ' 1
  expect_request_count 1 '^loader data-write ' 40
  expect_request_count 1 '^loader reset ' 1
}

# The loader cannot tell the revision; the command line's hw 258 chooses the image.
scenario_already_in_loader() {
  module_options=(--start loader)
  guest_args="hw 258"
  modules=1
  boot_guest
  expect_status 0
  expect_line "Version: frm:255.0, io:1.0 hw:1.1"
  expect_no_line "Device is not in frmloader mode! Hold the display touched and press Enter"
  expect_line "****************************************"
  expect_line "Write complete. Reboot."
  expect_flash "$dir/flash-1.bin" image_hw_1_2.bin 40
  expect_request_count 1 '^operative ' 0
  expect_request_count 1 '^loader version ' 1
}

# Back after 8 s: past the program's 5 s pause, within the 10 s it looks for the module.
scenario_slow_return() {
  module_options=(--restart-delay 8000)
  guest_args=""
  modules=1
  boot_guest
  expect_status 0
  expect_line "Write complete. Reboot."
  expect_new_address_after_reset 1-1
  expect_flash "$dir/flash-1.bin" image_hw_1_1.bin 40
  local away
  away=$(seconds_away 1-1)
  awk -v s="${away:-0}" 'BEGIN { exit !(s >= 7.5) }' ||
    fail "the module was off the bus for ${away:-no} seconds, expected about 8"
}

# A module slow to leave the bus: after its reset it stays at its old address for 6 s, answering
# from its loader, past the program's 5 s pause. The program must not take the old device back;
# it writes the module once the kernel has enumerated it again at its new address.
scenario_late_leave() {
  module_options=(--leave-delay 6000)
  guest_args=""
  modules=1
  boot_guest
  expect_status 0
  expect_line "Write complete. Reboot."
  expect_new_address_after_reset 1-1
  expect_flash "$dir/flash-1.bin" image_hw_1_1.bin 40
  expect_request_count 1 '^loader data-write ' 40
  local stayed
  stayed=$(seconds_between 1-1 "new " "USB disconnect")
  awk -v s="${stayed:-0}" 'BEGIN { exit !(s >= 6) }' ||
    fail "the module left the bus ${stayed:-no} seconds after it arrived, expected 6 and more"
}

# Chunk 30 of block 20 goes unanswered: libusb's 2,000 ms time-out ends the run, blocks 0-19
# stay written, and nothing more is sent.
scenario_timeout_in_block() {
  module_options=(--fault "timeout@block=20,chunk=30")
  guest_args=""
  modules=1
  boot_guest
  expect_status 1
  expect_line "********************read error -7"
  expect_line "Error in data send command"
  expect_no_line "Write complete. Reboot."
  expect_flash "$dir/flash-1.bin" image_hw_1_1.bin 20
  local last
  last=$(requests_of 1 | tail -n 1)
  [ "$last" = "loader data-send 1800 64" ] || fail "the last request was '$last', not chunk 30 of block 20"
}

# A second module on the bus. Whichever module the program finds first, it must come back to
# that one after the reset, though for seconds the other is the only module on the bus; the
# other is never touched.
scenario_two_modules() {
  module_options=(--restart-delay 7000)
  guest_args=""
  modules=2
  boot_guest
  expect_status 0
  expect_line "Write complete. Reboot."
  local served bystander
  if [ -n "$(requests_of 1)" ]; then served=1; else served=2; fi
  bystander=$((3 - served))
  local served_port bystander_port
  served_port=1-$(port_of $served)
  bystander_port=1-$(port_of $bystander)
  expect_new_address_after_reset "$served_port"
  expect_flash "$dir/flash-$served.bin" image_hw_1_1.bin 40
  expect_flash "$dir/flash-$bystander.bin" image_hw_1_1.bin 0
  expect_request_count $bystander '' 0
  [ "$(addresses_at "$bystander_port" | wc -l)" -eq 1 ] ||
    fail "the module at $bystander_port was enumerated more than once"
  ! grep -q "usb $bystander_port: USB disconnect" <<<"$kernel" ||
    fail "the module at $bystander_port left the bus"
}

# The program looks for 10 s, then tries the device it had: a real kernel answers -4.
scenario_never_back() {
  module_options=(--restart-delay never)
  guest_args=""
  modules=1
  boot_guest
  expect_status 255
  expect_line "Device is not in frmloader mode! Hold the display touched and press Enter"
  expect_line "Failed to connect. Error: -4"
  expect_no_line "Ready to program! Press Enter to start"
  [ "$(addresses_at 1-1 | wc -l)" -eq 1 ] || fail "the kernel enumerated the module again"
  expect_request_count 1 '' 2
}

# The kernel enumerates the module again, but without udev's events the running libusb never
# lists the new device: the program looks for the whole 10 s, then once more through a libusb
# context of its own, which scans the system at its start and finds the module at its port. The
# update completes, each reset costing the whole search.
scenario_without_udevd() {
  module_options=()
  guest_args=""
  modules=1
  udevd=no
  boot_guest
  expect_status 0
  expect_line "Write complete. Reboot."
  expect_new_address_after_reset 1-1
  expect_flash "$dir/flash-1.bin" image_hw_1_1.bin 40
}

# Two modules, two copies of the program side by side, each pinned to its module's port: both
# modules are written on the real kernel, each copy spoke to its own module only, each saw its
# module come back from its reboot, and the shared report holds one valid record for each.
scenario_two_copies_side_by_side() {
  module_options=()
  guest_args="--check-reboot"
  modules=2
  ports="1-1 1-2"
  boot_guest
  local copy port module
  for copy in 1 2; do
    port=1-$copy
    output=$(copy_output $copy)
    check --seen "$output" "the copy at $port exits 0" equal "$(copy_status $copy)" 0
    check --seen "$output" "the copy at $port wrote its module" \
      has_line "$output" "Write complete. Reboot."
    check --seen "$output" "the copy at $port saw the new firmware answer" \
      equal "$(tail -n 1 <<<"$output")" "Version: frm:1.3, io:1.0 hw:1.1"
    expect_new_address_after_reset $port
  done
  for module in 1 2; do
    expect_flash "$dir/flash-$module.bin" image_hw_1_1.bin 40
    expect_request_count $module '^loader data-write ' 40
    expect_request_count $module '^operative reset ' 1
  done
  local records
  records=$(reports)
  check --seen "$records" "the report holds one valid record per copy, for each port" \
    python3 -c '
import json, sys
records = [json.loads(line) for line in sys.stdin.read().splitlines()]
assert len(records) == 2, len(records)
assert sorted(r["port"] for r in records) == ["1-1", "1-2"]
for r in records:
    assert r["record"] == 1 and r["result"] == "written" and r["exit_status"] == 0, r
    assert r["blocks_written"] == 40 and r["revision"] == "1.1", r
    assert r["reboot_checked"] is True and r["versions_after"]["frm"] == "1.3", r
' <<<"$records"
}

# The station on a real kernel: two modules at two ports, the second plugged in while the first
# one's unit writes; each module written by a unit of its own, found through the kernel's and
# udev's hotplug events, and one record per unit.
scenario_station_two_ports() {
  module_options=()
  second_module_options=(--plug-at writing:1)
  waited_modules=1
  guest_args="--station --units 2 --report /run/kald12.json"
  modules=2
  boot_guest
  expect_status 0
  # Module 1 sits at port 2 (port_of), the module plugged in later at port 1.
  check --seen "$output" "the unit at 1-2 wrote its module" has_line "$output" "1-2: Write complete. Reboot."
  check --seen "$output" "the unit at 1-1 wrote its module" has_line "$output" "1-1: Write complete. Reboot."
  # The kernel saw the second module arrive before the first one left for its reboot.
  check --seen "$kernel" "the second module was plugged in while the first one was written" \
    test "$(grep -n 'usb 1-1: new' <<<"$kernel" | head -n 1 | cut -d: -f1)" -lt \
    "$(grep -n 'usb 1-2: USB disconnect' <<<"$kernel" | sed -n 2p | cut -d: -f1)"
  check --seen "$output" "the station's summary" \
    has_line "$output" "station: ended after 2 units: 2 written, 0 failed, 0 interrupted"
  local module
  for module in 1 2; do
    expect_flash "$dir/flash-$module.bin" image_hw_1_1.bin 40
    expect_request_count $module '^loader data-write ' 40
  done
  local records
  records=$(reports)
  check --seen "$records" "one record per unit, with its port and station number" \
    python3 -c '
import json, sys
records = sorted((json.loads(line) for line in sys.stdin.read().splitlines()), key=lambda r: r["station_unit"])
assert [(r["port"], r["station_unit"], r["result"], r["exit_status"]) for r in records] == \
    [("1-2", 1, "written", 0), ("1-1", 2, "written", 0)], records
assert records[0]["station_start"] == records[1]["station_start"], records
' <<<"$records"
}

# No folder that every user may write, as where /run/lock is root's 0755 (systemd's default):
# root's copy and another user's, with a runtime directory of its own, still exclude each other.
# The update runs, and the other user's copy, started while the first waits at its first prompt,
# is refused and sends the module nothing. No lock file is made anywhere.
scenario_lock_across_users() {
  module_options=()
  guest_args=""
  modules=1
  folders=shut
  second=yes
  boot_guest
  check "the first copy holds the socket @kald12-update/1-1 while it waits" \
    equal "$(guest_said "first holds its lock")" yes
  check "the second copy is another user's" equal "$(guest_said "second copy's user")" 1000
  local refused
  refused=$(second_output)
  check --seen "$refused" "the other user's copy is refused, status 255" \
    equal "$(second_status)" 255
  check --seen "$refused" "it says that another copy updates the module" has_line "$refused" \
    "The module at port 1-1 is being updated by another kald12-update"
  check "no file was made in /run/lock, /tmp or the runtime directory" \
    empty "$(guest_said "files made")"
  expect_status 0
  expect_line "Write complete. Reboot."
  expect_new_address_after_reset 1-1
  expect_flash "$dir/flash-1.bin" image_hw_1_1.bin 40
  expect_request_count 1 '^operative ' 2 # the first copy's version and reset, nothing more
  expect_request_count 1 '^loader data-write ' 40
}

# --- the run ----------------------------------------------------------------------------------

declare -F "scenario_$name" >/dev/null || { echo "no scenario $name" >&2; exit 2; }
[ -x "$redir" ] || { echo "no $redir (is libusbredirparser-dev installed?)" >&2; exit 2; }
guest_architecture "$arch" || { echo "no guest for the architecture $arch" >&2; exit 2; }
[ -e "$guest/kernel" ] && [ -e "$guest/initramfs.cpio" ] ||
  { echo "no guest in $guest: the test system.prepare_guest makes it" >&2; exit 2; }
rm -rf "$dir"
mkdir -p "$dir" || exit 2
"scenario_$name"
all_held || echo "console, messages, requests and flash: $dir"
finish
