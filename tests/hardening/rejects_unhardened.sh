#!/usr/bin/env bash
# The hardening check must fail a binary built without the hardening, and name every property
# it lacks; otherwise its pass on the program proves nothing.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
hardening_check=$1 probe=$2
output=$(bash "$hardening_check" "$probe")
status=$?
echo "the check on the unhardened probe said:"
sed 's/^/    /' <<<"$output"
check "the check fails the unhardened probe" test "$status" -eq 1
check --seen "$output" "the check names all 6 properties the probe lacks" \
  equal "$(grep -c '^FAILED: ' <<<"$output")" 6
finish
