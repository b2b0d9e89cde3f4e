#!/usr/bin/env bash
# Runs a cross-built program under QEMU's user-mode emulator with no module attached: it is an
# executable of the target's machine (not one of this machine's by mistake), its loader and
# libraries are found, and it says there is no module and exits 1, with nothing on standard
# error but a stand-in build's warning.
# Usage: program_runs.sh MACHINE PROGRAM EMULATOR [ARGUMENT...]; MACHINE as readelf names it.
set -uo pipefail
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
machine=$1 program=$2
shift 2
emulator=("$@")

header=$(readelf -hW "$program") || exit 2
seen=$(sed -n 's/^ *Machine: *//p' <<<"$header")
check --seen "$seen" "the program is an executable for $machine" equal "$seen" "$machine"

errors=$(mktemp) || exit 2
trap 'rm -f "$errors"' EXIT
output=$("${emulator[@]}" "$program" </dev/null 2>"$errors")
status=$?
other_errors=$(grep -v '^kald12-update: this build carries stand-in images' "$errors")
check --seen "status $status, standard output: $output, standard error: $(cat "$errors")" \
  "under ${emulator[0]##*/}, with no module attached, it says so and exits 1" \
  equal "$status: $output: $other_errors" "1: No connected device: "

finish
