#!/usr/bin/env bash
# A check must fail a binary that lacks what it checks, and name each thing missing; otherwise its
# pass on the program proves nothing. Arguments: how many things the check must name as missing,
# then the check's command line. A thing missing is a "FAILED: " line (check_pe.sh, which uses
# tests/lib/checks.sh) or a "foreign: " line (check_imports.sh, one per DLL not of Windows).
set -uo pipefail
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
expected_missing=$1
shift
output=$("$@")
status=$?
echo "the check on the probe said:"
mapfile -t lines <<<"$output"
printf '    %s\n' "${lines[@]}"
check "the check fails the probe (exit status 1)" test "$status" -eq 1
check --seen "$output" "the check names all $expected_missing things the probe lacks" \
  equal "$(grep -cE '^(FAILED|foreign): ' <<<"$output")" "$expected_missing"
finish
