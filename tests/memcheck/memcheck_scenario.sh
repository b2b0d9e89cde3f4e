#!/usr/bin/env bash
# Runs an end-to-end scenario (tests/e2e/scenarios.table) with kald12-update under valgrind's
# memcheck, with all of that scenario's checks, then requires of every run of the program: no
# memory error and nothing definitely or indirectly lost. Prints valgrind's summary.
# Usage: memcheck_scenario.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR NAME
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
emulator=$1 updater=$2 firmware=$3 name=$4
logs=$(mktemp -d) || exit 1
trap 'rm -rf "$logs"' EXIT

KALD12_MEMCHECK_UPDATER=$updater KALD12_MEMCHECK_LOGS=$logs \
  bash "$here/../e2e/run_scenario.sh" "$emulator" "$here/valgrind_updater.sh" "$firmware" "$name"
status=$?
check "the scenario's own checks hold under memcheck" test "$status" -eq 0

# No memory error, and no block definitely or indirectly lost.
clean() { # log
  grep -q 'ERROR SUMMARY: 0 errors' "$1" && ! grep -qE '(definitely|indirectly) lost: [1-9]' "$1"
}
shopt -s nullglob
runs=("$logs"/memcheck.*.log)
check "valgrind left a log: the program ran under it" test ${#runs[@]} -gt 0
for log in "${runs[@]}"; do
  grep -E 'in use at exit|total heap usage|All heap blocks|definitely lost|indirectly lost|possibly lost|ERROR SUMMARY' "$log" |
    sed 's/^==[0-9]*== *//'
  check --seen "$(cat "$log")" "memcheck finds no error and no lost block ($(basename "$log"))" \
    clean "$log"
done
finish
