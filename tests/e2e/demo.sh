#!/usr/bin/env bash
# ./scripts/demo as an operator meets it: without a terminal it presses Enter itself, at a
# terminal it waits for the operator's Enter presses, and a fault shows in its verdict and
# status. Usage: demo.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$1
export KALD12_DEMO_BUILD_DIR=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_line() { # FILE LINE
  grep -qxF -- "$2" "$1" || fail "no line '$2' in: $(cat "$1")"
}

set +e
"$source_dir/scripts/demo" </dev/null >"$work/plain" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || fail "without a terminal: status $status"
expect_line "$work/plain" "demo: no terminal on standard input; the demo presses Enter itself"
expect_line "$work/plain" "Write complete. Reboot."
expect_line "$work/plain" \
  "demo: the module received the image exactly: its flash equals firmware/image_hw_1_1.bin (2804 requests)"

# script(1) puts the demo on a terminal; the three Enter presses are typed ahead into it.
set +e
printf '\n\n\n' | script -qec "'$source_dir/scripts/demo' --loader --hw 1.2" /dev/null \
  >"$work/terminal" 2>&1
status=$?
set -e
tr -d '\r' <"$work/terminal" >"$work/terminal.text"
[ "$status" -eq 0 ] || fail "at a terminal: status $status"
expect_line "$work/terminal.text" "demo: press Enter at each prompt"
expect_line "$work/terminal.text" \
  "demo: the module received the image exactly: its flash equals firmware/image_hw_1_2.bin (2802 requests)"

set +e
"$source_dir/scripts/demo" --fault stall@block=3,chunk=20 </dev/null >"$work/fault" 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "with a stall: status $status"
expect_line "$work/fault" "Error in data send command"
expect_line "$work/fault" \
  "demo: the module's flash does not equal firmware/image_hw_1_1.bin (234 requests)"
expect_line "$work/fault" "demo: kald12-update exited with status 1"

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "demo: as expected"
