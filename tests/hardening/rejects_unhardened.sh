#!/usr/bin/env bash
# The hardening check must fail a binary built without the hardening, and name every property
# it lacks; otherwise its pass on the program proves nothing.
set -uo pipefail
check=$1
probe=$2
output=$(bash "$check" "$probe")
status=$?
echo "$output"
[ "$status" -eq 1 ] || { echo "FAILED: the check passed an unhardened binary"; exit 1; }
expected_missing=6
found=$(grep -c '^missing: ' <<<"$output")
[ "$found" -eq "$expected_missing" ] ||
  { echo "FAILED: $found of the $expected_missing missing properties named"; exit 1; }
