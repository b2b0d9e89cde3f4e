#!/usr/bin/env bash
# Runs one scenario of scenarios.table and checks what the operator and the module saw.
# Usage: run_scenario.sh KALD12_EMU KALD12_UPDATE FIRMWARE_DIR NAME
set -euo pipefail

emulator=$1 updater=$2 firmware=$3 name=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The testbed folders of the emulator land here, so that one left behind is seen.
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"

block=4096
flash_size=$((40 * block))
source "$here/../lib/checks.sh"
source "$here/e2e_common.sh"
# A build with the stand-in images says so in one line on standard error, and nothing else
# goes there.
stand_in_warning=$(stand_in_warning_of "$updater")

trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  echo "${text%"${text##*[![:space:]]}"}"
}

# Sets the fields of the scenario's row.
read_row() {
  local row
  row=$(grep -E "^$1[[:space:]]+\|" "$here/scenarios.table") || {
    echo "no scenario $1 in scenarios.table" >&2
    exit 2
  }
  IFS='|' read -r _ options arguments status flash requests last <<<"$row"
  options=$(trim "$options") arguments=$(trim "$arguments") status=$(trim "$status")
  flash=$(trim "$flash") requests=$(trim "$requests") last=$(trim "$last")
}

check_flash() {
  local scenario=$1 expected=$2 file=$3 blocks image
  if [ "$(stat -c %s "$file")" -ne "$flash_size" ]; then
    fail "$scenario: the flash file is not $flash_size bytes"
    return
  fi
  case $expected in
  erased) blocks=0 image=$firmware/image_hw_1_1.bin ;;
  1.1 | 1.2) blocks=40 image=$firmware/image_hw_${expected/./_}.bin ;;
  *" of "*)
    blocks=${expected%% of *}
    image=$firmware/image_hw_$(echo "${expected##* of }" | tr . _).bin
    ;;
  esac
  if [ "$blocks" -gt 0 ] && ! cmp -n $((blocks * block)) "$file" "$image" >/dev/null; then
    fail "$scenario: the flash differs from $(basename "$image") in its first $blocks blocks"
  fi
  if [ "$blocks" -lt 40 ] &&
    ! cmp <(tail -c +$((blocks * block + 1)) "$file") \
      <(head -c $(((40 - blocks) * block)) /dev/zero | tr '\0' '\377') >/dev/null; then
    fail "$scenario: the flash is not erased behind block $blocks"
  fi
}

check_requests() {
  local scenario=$1 log=$2 got seen_last
  got=$(grep -c '^1 ' "$log" || true)
  [ "$got" -eq "$requests" ] || fail "$scenario: the module received $got requests, not $requests"
  seen_last=$(grep '^1 ' "$log" | tail -n 1 | cut -d' ' -f2- || true)
  [ -n "$seen_last" ] || seen_last=-
  [ "$seen_last" = "$last" ] ||
    fail "$scenario: the last request was '$seen_last', not '$last'"
  if grep -q '^2 ' "$log"; then
    fail "$scenario: the second module was sent $(grep -c '^2 ' "$log") requests"
  fi
}

run_scenario() {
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
  if [ "$(cat "$work/$scenario.err")" != "$stand_in_warning" ]; then
    fail "$scenario: standard error held more than the stand-in warning, or not it" \
      "$(cat "$work/$scenario.err")"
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
