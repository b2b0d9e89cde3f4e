#!/usr/bin/env bash
# Runs one scenario of scenarios.table and checks what the operator and the module saw.
# Usage: run_scenario.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR NAME
set -euo pipefail

# shellcheck disable=SC2034 # firmware: the image files that scenario_checks.sh compares with
emulator=$1 updater=$2 firmware=$3 name=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The testbed folders of the emulator land here, so that one left behind is seen.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

source "$here/../lib/checks.sh"
source "$here/e2e_common.sh"
source "$here/scenario_checks.sh"
# A build with the stand-in images says so in one line on standard error, and nothing else
# goes there.
stand_in_warning=$(stand_in_warning_of "$updater")

run_scenario() {
  # shellcheck disable=SC2034 # requests and last: read by check_requests (scenario_checks.sh)
  local scenario=$1 options arguments status flash requests last word got
  read_row "$scenario"
  local -a emulator_args=()
  for word in $options; do
    if [[ $word == @* ]]; then
      run_scenario "${word#@}"
      word=$work/${word#@}.flash
    fi
    emulator_args+=("$word")
  done
  read_row "$scenario" # the run above has set the fields of its own row
  set +e
  # shellcheck disable=SC2086 # the arguments are words of the table
  "$emulator" "${emulator_args[@]}" --flash-out "$work/$scenario.flash" \
    --request-log "$work/$scenario.requests" -- "$updater" $arguments \
    </dev/null >"$work/$scenario.out" 2>"$work/$scenario.err"
  got=$?
  set -e
  [ "$got" -eq "$status" ] || fail "$scenario: exit status $got, not $status"
  diff -u "$here/expected/$scenario.out" "$work/$scenario.out" >&2 ||
    fail "$scenario: the console output differs (above)"
  # Besides the warning, a run that leaves the module in its loader says how to finish there;
  # expected/NAME.err holds that line for the rows that do.
  local expected_errors=$stand_in_warning
  if [ -f "$here/expected/$scenario.err" ]; then
    expected_errors=$(printf '%s\n%s' "$stand_in_warning" "$(cat "$here/expected/$scenario.err")")
    expected_errors=${expected_errors#$'\n'}
  fi
  if [ "$(cat "$work/$scenario.err")" != "$expected_errors" ]; then
    fail "$scenario: standard error held other than the stand-in warning and" \
      "expected/$scenario.err" "$(cat "$work/$scenario.err")"
  fi
  if [ -f "$work/$scenario.flash" ]; then
    check_flash "$scenario" "$flash" "$work/$scenario.flash"
  else
    fail "$scenario: no flash file was written"
  fi
  if [ -f "$work/$scenario.requests" ]; then
    check_requests "$scenario" "$work/$scenario.requests"
  else
    fail "$scenario: no request log was written"
  fi
  if [ -n "$(ls -A "$TMPDIR")" ]; then
    fail "$scenario: left behind in the temporary folder: $(ls -A "$TMPDIR")"
  fi
}

run_scenario "$name"
all_held && echo "$name: as expected"
finish
