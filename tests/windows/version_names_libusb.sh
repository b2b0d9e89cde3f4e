#!/usr/bin/env bash
# The Windows program's --version under Wine names the libusb it was built against. Arguments:
# that libusb's version (as pkg-config gives it), the program, the command that runs Windows
# programs.
set -uo pipefail
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
version=$1 program=$2
shift 2
output=$("$@" "$program" --version </dev/null)
line=$(grep '^libusb ' <<<"$output" | tr -d '\r')
check --seen "$output" "--version names libusb $version" \
  matches "$line" "^libusb ${version//./\\.}\\.[0-9]+$"
finish
