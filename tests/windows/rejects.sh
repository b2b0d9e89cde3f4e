#!/usr/bin/env bash
# A check must fail a binary that lacks what it checks, and name each thing missing; otherwise its
# pass on the program proves nothing. Arguments: how many "missing:" or "foreign:" lines the check
# must print, then the check's command line.
set -uo pipefail
expected_missing=$1
shift
output=$("$@")
status=$?
echo "$output"
[ "$status" -eq 1 ] || { echo "FAILED: the check exited $status, not 1, on the probe"; exit 1; }
found=$(grep -cE '^(missing|foreign): ' <<<"$output")
[ "$found" -eq "$expected_missing" ] ||
  { echo "FAILED: $found of the $expected_missing missing properties named"; exit 1; }
