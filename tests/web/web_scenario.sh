#!/usr/bin/env bash
# shellcheck disable=SC2154 # the row's fields, scenario_dir and page_*: set by the sourced files
# Runs one scenario of scenarios.table through the web updater: headless Chromium under the
# emulated module, the page granted the module by a managed policy, a harness page that answers
# every wait at once (by the Enter key, or by the button when ANSWER is "button") and reports
# the dialogue to a server on 127.0.0.1. Checks the dialogue against the program's expected
# output, the page's result, the stand-in warning and what the module received.
# The row's "hw N" goes into the page's address (?hw=N; "hw N hw M" as ?hw=N&hw=M), or, with
# REVISION "list", is chosen in the page's list of revisions.
# Usage: web_scenario.sh KALD12_EMU KALD12_UPDATE WEB_DIR FIRMWARE_DIR NAME [ANSWER [REVISION]]
set -uo pipefail

# shellcheck disable=SC2034 # firmware: the image files that scenario_checks.sh compares with
emulator=$1 updater=$2 web_dir=$3 firmware=$4 name=$5 answer=${6:-enter} revision=${7:-address}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
source "$here/../e2e/e2e_common.sh"
source "$here/../e2e/scenario_checks.sh"
source "$here/web_common.sh"

find_chromium || skip "no chromium (Debian package chromium)"
can_grant || skip "the browser's grant is a managed policy in $KALD12_POLICY_DIR: run as root"
[ -f "$web_dir/kald12-update.wasm" ] || skip "the page is not built (no em++)"

work=$(mktemp -d)
trap 'stop_page_run; rm -rf "$work"' EXIT

# web_run NAME: the row NAME through the page, with all its checks; an option "@OTHER" runs the
# row OTHER first (with its checks) and stands for the flash it left, as in the program's runs.
web_run() {
  local scenario=$1 word query='' wanted harness_answer=$answer
  local -a emulator_args=()
  read_row "$scenario"
  for word in $options; do
    if [[ $word == @* ]]; then
      web_run "${word#@}"
      word=$work/${word#@}/flash
    fi
    emulator_args+=("$word")
  done
  read_row "$scenario" # the run above has set the fields of its own row
  if [[ $arguments =~ ^hw\ ([0-9]+)$ ]] && [ "$revision" = list ]; then
    harness_answer+="&revision=${BASH_REMATCH[1]}" # the harness chooses it in the page's list
  elif [[ $arguments =~ ^hw\ [0-9]+(\ hw\ [0-9]+)*$ ]]; then
    # The page's address carries each "hw N" of the command line, as ?hw=N&hw=M.
    query=$(sed -E 's/hw ([0-9]+)/\&hw=\1/g; s/ //g; s/^&/?/' <<<"$arguments")
  elif [ -n "$arguments" ]; then
    fail "$scenario: the page takes no arguments but hw N, once or more: '$arguments'"
    finish
  fi
  mkdir -p "$work/$scenario"
  run_page "$emulator" "$web_dir" "$work/$scenario" "index.html$query" "$harness_answer" \
    "${emulator_args[@]}"

  # The browser tells no bus and no address; every other line is the program's.
  expected=$(sed -E 's/^Found KALD12 \([0-9]+:[0-9]+\)$/Found KALD12 (WebUSB)/' \
    "$scenario_dir/expected/$scenario.out")
  check --seen "$(diff <(echo "$expected") <(echo "$page_dialogue") || true)" \
    "$scenario: the dialogue is the program's" equal "$page_dialogue" "$expected"
  [ "$status" -eq 0 ] && wanted=written || wanted=stopped
  check "$scenario: the page's result is $wanted" equal "$page_result" "$wanted"
  check "$scenario: the page shows the stand-in warning exactly where the build carries stand-ins" \
    equal "$page_warning" "$(stand_in_warning_of "$updater")"
  check_flash "$scenario" "$flash" "$work/$scenario/flash"
  check_requests "$scenario" "$work/$scenario/requests"
  echo "$scenario: in the browser $page_ms ms"
}

web_run "$name"
all_held && echo "$name: as expected in the browser"
finish
