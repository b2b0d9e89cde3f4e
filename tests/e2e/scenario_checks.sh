# shellcheck shell=bash
# The rows of scenarios.table and the checks of what the module saw, for every test that runs
# the table's scenarios (through the program, or through the web updater in a browser). Source
# it after tests/lib/checks.sh. The caller sets firmware (the folder of the image files);
# read_row sets the row's fields options, arguments, status, flash, requests and last.

scenario_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
block=4096
flash_size=$((40 * block))

trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  echo "${text%"${text##*[![:space:]]}"}"
}

# Sets the fields of the scenario's row.
read_row() {
  local row
  row=$(grep -E "^$1[[:space:]]+\|" "$scenario_dir/scenarios.table") || {
    echo "no scenario $1 in scenarios.table" >&2
    exit 2
  }
  IFS='|' read -r _ options arguments status flash requests last <<<"$row"
  options=$(trim "$options") arguments=$(trim "$arguments") status=$(trim "$status")
  flash=$(trim "$flash") requests=$(trim "$requests") last=$(trim "$last")
}

# shellcheck disable=SC2154 # firmware: set by the caller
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
