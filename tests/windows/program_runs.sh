#!/usr/bin/env bash
# Runs the Windows program under Wine with no module attached, and with a libusb that cannot
# start (Wine is told not to load SetupAPI, which libusb's Windows backend needs), each once
# directly and once from a batch file under Windows' command interpreter: the line it prints and
# the exit status that reaches the caller. Arguments: the program, the batch file, the command
# that runs Windows programs (Wine's loader, with its environment).
set -uo pipefail
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
program=$1 batch=$2
shift 2
wine=("$@")

windows_path() { echo "Z:${1//\//\\}"; } # Wine shows the root of this machine as drive Z:

# The expected and the seen text, quoted so that a carriage return shows.
compared() { printf 'expected: %q\nseen:     %q\n' "$1" "$2"; }

run_case() { # name, DLLs Wine must not load (or ""), expected line, expected status
  local overrides="" output status expected
  [ -n "$2" ] && overrides="$2=d"
  # The program's own lines end as Windows' C runtime ends them at a text-mode stream.
  output=$(env WINEDLLOVERRIDES="$overrides" "${wine[@]}" "$program" </dev/null)
  status=$?
  expected=$3$'\r'
  check --seen "$(compared "$expected" "$output")" "$1: standard output under Wine" \
    equal "$output" "$expected"
  check --seen "$(compared "$4" "$status")" "$1: exit status under Wine" equal "$status" "$4"
  output=$(env WINEDLLOVERRIDES="$overrides" "${wine[@]}" cmd.exe /c "$(windows_path "$batch")" \
    "$(windows_path "$program")" </dev/null)
  expected=$3$'\r\n'"exit status $4"$'\r'
  check --seen "$(compared "$expected" "$output")" "$1: exit status seen by a batch file" \
    equal "$output" "$expected"
}

run_case "no module" "" "No connected device" 1
run_case "libusb cannot start" setupapi "Error in usb communication init" 255
finish
