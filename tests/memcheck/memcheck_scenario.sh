#!/usr/bin/env bash
# Runs an end-to-end scenario (tests/e2e/scenarios.table) with kald12-update under valgrind's
# memcheck, with all of that scenario's checks, then requires of every run of the program: no
# memory error and nothing definitely or indirectly lost. Prints valgrind's summary.
# Usage: memcheck_scenario.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR NAME
set -euo pipefail
emulator=$1 updater=$2 firmware=$3 name=$4
here=$(cd "$(dirname "$0")" && pwd)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
KALD12_MEMCHECK_UPDATER=$updater KALD12_MEMCHECK_LOGS=$logs \
  bash "$here/../e2e/run_scenario.sh" "$emulator" "$here/valgrind_updater.sh" "$firmware" \
  "$name" || status=$?

shopt -s nullglob
runs=("$logs"/memcheck.*.log)
if [ ${#runs[@]} -eq 0 ]; then
  echo "FAIL: valgrind left no log; the program did not run under it" >&2
  exit 1
fi
for log in "${runs[@]}"; do
  grep -E 'in use at exit|total heap usage|All heap blocks|definitely lost|indirectly lost|possibly lost|ERROR SUMMARY' "$log" |
    sed 's/^==[0-9]*== *//'
  if ! grep -q 'ERROR SUMMARY: 0 errors' "$log" ||
    grep -qE '(definitely|indirectly) lost: [1-9]' "$log"; then
    echo "FAIL: memcheck found errors or lost blocks:" >&2
    cat "$log" >&2
    status=1
  fi
done
exit "$status"
