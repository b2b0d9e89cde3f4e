#!/usr/bin/env bash
# ./scripts/demo as an operator meets it: without a terminal it presses Enter itself, at a
# terminal it waits for the operator's Enter presses, a fault shows in its verdict and status,
# and an option the emulator refuses is reported as the emulator's, not the program's.
# Usage: demo.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"

source_dir=$1
export KALD12_DEMO_BUILD_DIR=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

"$source_dir/scripts/demo" </dev/null >"$work/plain" 2>&1
status=$?
check --seen "$(cat "$work/plain")" "without a terminal: status 0" test "$status" -eq 0
for line in "demo: no terminal on standard input; the demo presses Enter itself" \
  "Write complete. Reboot." \
  "demo: the module received the image exactly: its flash equals firmware/image_hw_1_1.bin (2804 requests)"; do
  check --seen "$(cat "$work/plain")" "without a terminal: '$line'" file_has_line "$work/plain" "$line"
done

# script(1) puts the demo on a terminal; the three Enter presses are typed ahead into it.
printf '\n\n\n' | script -qec "'$source_dir/scripts/demo' --loader --hw 1.2" /dev/null \
  >"$work/terminal" 2>&1
status=$?
check --seen "$(cat "$work/terminal")" "at a terminal: status 0" test "$status" -eq 0
tr -d '\r' <"$work/terminal" >"$work/terminal.text"
for line in "demo: press Enter at each prompt" \
  "demo: the module received the image exactly: its flash equals firmware/image_hw_1_2.bin (2802 requests)"; do
  check --seen "$(cat "$work/terminal.text")" "at a terminal: '$line'" \
    file_has_line "$work/terminal.text" "$line"
done

"$source_dir/scripts/demo" --fault stall@block=3,chunk=20 </dev/null >"$work/fault" 2>&1
status=$?
check --seen "$(cat "$work/fault")" "with a stall: status 1" test "$status" -eq 1
for line in "Error in data send command" \
  "demo: the module's flash does not equal firmware/image_hw_1_1.bin (234 requests)" \
  "demo: kald12-update exited with status 1"; do
  check --seen "$(cat "$work/fault")" "with a stall: '$line'" file_has_line "$work/fault" "$line"
done

"$source_dir/scripts/demo" --fault bogus </dev/null >"$work/refused" 2>"$work/refused.err"
status=$?
check "with a fault the emulator refuses: the emulator's status 125" test "$status" -eq 125
refused=$(cat "$work/refused" "$work/refused.err")
check --seen "$refused" "with a refused fault: the emulator's message" \
  file_has_line "$work/refused.err" "kald12-emu: option --fault: cannot use 'bogus' (see kald12-emu --help)"
check --seen "$refused" "with a refused fault: the demo says the program did not run" \
  grep -q "kald12-update did not run" "$work/refused.err"
check --seen "$refused" "with a refused fault: no status is put on kald12-update" \
  not grep -q "kald12-update exited" <<<"$refused"
check --seen "$refused" "with a refused fault: no error of bash" \
  not grep -qE "line [0-9]+:|No such file" <<<"$refused"

finish
