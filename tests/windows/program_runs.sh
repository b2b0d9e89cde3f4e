#!/usr/bin/env bash
# Runs the Windows program under Wine with no module attached, and with a libusb that cannot
# start (Wine is told not to load SetupAPI, which libusb's Windows backend needs), each once
# directly and once from a batch file under Windows' command interpreter: the line it prints and
# the exit status that reaches the caller. Arguments: the program, the batch file, the command
# that runs Windows programs (Wine's loader, with its environment).
set -uo pipefail
program=$1 batch=$2
shift 2
wine=("$@")
failures=0

windows_path() { echo "Z:${1//\//\\}"; } # Wine shows the root of this machine as drive Z:

expect() { # description, expected, seen
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    echo "    expected: $(printf '%q' "$2")"
    echo "    seen:     $(printf '%q' "$3")"
    failures=$((failures + 1))
  fi
}

run_case() { # name, DLLs Wine must not load (or ""), expected line, expected status
  local overrides="" output status
  [ -n "$2" ] && overrides="$2=d"
  # The program's own lines end as Windows' C runtime ends them at a text-mode stream.
  output=$(env WINEDLLOVERRIDES="$overrides" "${wine[@]}" "$program" </dev/null)
  status=$?
  expect "$1: standard output under Wine" "$3"$'\r' "$output"
  expect "$1: exit status under Wine" "$4" "$status"
  output=$(env WINEDLLOVERRIDES="$overrides" "${wine[@]}" cmd.exe /c "$(windows_path "$batch")" \
    "$(windows_path "$program")" </dev/null)
  expect "$1: exit status seen by a batch file" "$3"$'\r\n'"exit status $4"$'\r' "$output"
}

run_case "no module" "" "No connected device" 1
run_case "libusb cannot start" setupapi "Error in usb communication init" 255

[ "$failures" -eq 0 ] || echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
