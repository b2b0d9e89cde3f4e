#!/usr/bin/env bash
# The system tests: the unmodified kald12-update in a QEMU guest, on a real Linux kernel's USB
# host stack (xHCI controller, enumeration, udev), against the emulated module (kald12-redir)
# plugged into the guest's controller over usbredir. Each scenario boots its own guest, reads
# the program's output and exit status from the guest's console, and checks them together with
# what the module received and holds in its flash.
#
# Usage: run-system-tests.sh BUILD_DIR [SCENARIO...]   (default: every scenario)
# Keeps each scenario's console, module messages, request log and flash under
# BUILD_DIR/system-tests/. KALD12_SYSTEM_JOBS sets how many guests run at once (default: the
# number of cores).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:?usage: run-system-tests.sh BUILD_DIR [SCENARIO...]}" && pwd)
shift
root=$(cd "$here/../.." && pwd)
redir=$build_dir/emulator/usbredir/kald12-redir
firmware=$root/firmware
results=$build_dir/system-tests
jobs=${KALD12_SYSTEM_JOBS:-$(nproc)}

# A guest that has not ended by then has hung; no scenario needs half of it.
readonly GUEST_TIME_LIMIT_S=90
readonly BLOCK_SIZE=4096
readonly IMAGE_SIZE=163840

scenarios=(typical_run already_in_loader slow_return timeout_in_block two_modules never_back
  without_udevd)

describe() {
  case $1 in
  typical_run) echo "typical run: reset, new address, 40 blocks, status 0" ;;
  already_in_loader) echo "module already in its loader, hw 258" ;;
  slow_return) echo "slow re-enumeration: the module is back after 8 s" ;;
  timeout_in_block) echo "no answer in the middle of block 20: time-out" ;;
  two_modules) echo "two modules on the bus: the one not reset is left alone" ;;
  never_back) echo "the module does not come back after its reset" ;;
  without_udevd) echo "no udevd in the guest: the module's return is not seen" ;;
  esac
}

# --- running one guest -------------------------------------------------------------------------

# Boots a guest against the emulated module(s). Set before calling:
#   module_options  kald12-redir's options for the module under test
#   guest_args      kald12-update's arguments in the guest
#   modules         1, or 2 for a second module (see port_of)
#   udevd           yes, or no to leave udevd out of the guest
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
    redir_args+=(--module --socket="$sockets/2" --flash-out="$dir/flash-2.bin")
  fi

  "$redir" "${redir_args[@]}" </dev/null >"$dir/redir.out" 2>&1 &
  local redir_pid=$! waited=0
  while [ ! -S "$sockets/$modules" ] && [ $waited -lt 100 ] && kill -0 $redir_pid 2>/dev/null; do
    sleep 0.05
    waited=$((waited + 1))
  done

  # The console goes to a file and standard input stays closed: nothing here needs a terminal.
  timeout --kill-after=5 $GUEST_TIME_LIMIT_S qemu-system-x86_64 -accel tcg -cpu qemu64 -m 256 \
    -smp 1 -nodefaults -no-user-config -display none -monitor none -no-reboot \
    -serial file:"$dir/console.log" -bios /usr/share/qemu/qboot.rom \
    -kernel "$guest/vmlinux" -initrd "$guest/initramfs.cpio" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1 kald12_modules=$modules kald12_udevd=${udevd:-yes} kald12_args=\"$guest_args\"" \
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
  sed -n 's/^@@kald12 error /guest: /p' "$dir/console.txt" >>"$dir/failures"
}

# The guest's port of module N. libusb lists the devices it finds at start by their ports in
# reverse, so with two modules the one under update sits at port 2, where the program finds it
# first, as with kald12-emu.
port_of() {
  if [ "$modules" = 2 ]; then echo $((3 - $1)); else echo 1; fi
}

# --- checks ------------------------------------------------------------------------------------

fail() {
  echo "$*" >>"$dir/failures"
}

expect_status() {
  [ "$status" = "$1" ] || fail "exit status $status, expected $1"
}

# A whole line of the program's output, byte for byte.
expect_line() {
  grep -qxF -- "$1" <<<"$output" || fail "no line \"$1\""
}

expect_no_line() {
  ! grep -qxF -- "$1" <<<"$output" || fail "unexpected line \"$1\""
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

# Seconds between the kernel's first disconnect at a port and the next arrival there.
seconds_away() {
  # shellcheck disable=SC2001 # one pattern for every line
  sed 's/^\[ *\([0-9.]*\)\]/\1/' <<<"$kernel" | awk -v port="$1" '
    $0 ~ "usb " port ": USB disconnect" && !left { left = $1 }
    $0 ~ "usb " port ": new " && left { printf "%.1f\n", $1 - left; exit }
  '
}

# --- the scenarios -----------------------------------------------------------------------------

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

# The kernel enumerates the module again, but without udev's events libusb never lists the new
# device. Whether it still lists the one that left (then the program opens it at once) depends on
# whether libusb saw that device's handle fail first; either way the open fails with -4.
scenario_without_udevd() {
  module_options=()
  guest_args=""
  modules=1
  udevd=no
  boot_guest
  expect_status 255
  expect_line "Failed to connect. Error: -4"
  expect_new_address_after_reset 1-1
  expect_request_count 1 '^loader ' 0
}

# --- the run -----------------------------------------------------------------------------------

run_scenario() {
  local name=$1 started=$SECONDS
  dir=$results/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  : >"$dir/failures"
  "scenario_$name"
  echo $((SECONDS - started)) >"$dir/seconds"
}

command -v qemu-system-x86_64 >/dev/null || { echo "system tests: no qemu-system-x86_64" >&2; exit 1; }
[ -x "$redir" ] || { echo "system tests: no $redir (is libusbredirparser-dev installed?)" >&2; exit 1; }
[ $# -eq 0 ] || scenarios=("$@")
for name in "${scenarios[@]}"; do
  declare -F "scenario_$name" >/dev/null || { echo "system tests: no scenario $name" >&2; exit 1; }
done

started=$SECONDS
guest=$("$here/prepare-guest.sh" "$build_dir")
echo "system tests: guest ready in $((SECONDS - started)) s; ${#scenarios[@]} scenarios, $jobs at a time"

for name in "${scenarios[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_scenario "$name" &
done
wait

passed=0
failed=0
for name in "${scenarios[@]}"; do
  dir=$results/$name
  seconds=$(cat "$dir/seconds" 2>/dev/null || echo "?")
  if [ -f "$dir/seconds" ] && [ ! -s "$dir/failures" ]; then
    passed=$((passed + 1))
    echo "PASS  $(describe "$name") (${seconds} s)"
  else
    failed=$((failed + 1))
    echo "FAIL  $(describe "$name") (${seconds} s)"
    sed 's/^/        /' "$dir/failures" 2>/dev/null || true
    echo "        console, messages, requests and flash: $dir"
  fi
done
echo "system tests: $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
