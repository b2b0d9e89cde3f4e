#!/usr/bin/env bash
# Unpacks the Windows zip and checks it: one folder of the zip's name holding exactly the program,
# the readme and the licence; the program imports no DLL but the system's and runs under Wine
# (no module here: "No connected device", status 1); the readme says what a technician needs.
# Arguments: the zip, objdump, this folder, the command that runs Windows programs.
set -uo pipefail
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
zip=$1 objdump=$2 here=$3
shift 3
wine=("$@")
root=$here/../..
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
crlf=$'\r'

check "the zip exists: $zip" test -f "$zip" || finish
echo "zip: $zip, $(stat -c %s "$zip") bytes"
check "the zip unpacks" cmake -E chdir "$work" cmake -E tar xf "$zip" || finish
folder=$(basename "$zip" .zip)
listing=$(cd "$work" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
expected="./$folder ./$folder/LICENSE.txt ./$folder/README.txt ./$folder/kald12-update.exe "
check --seen "seen: $listing" "exactly the program, the readme and the licence, in $folder/" \
  equal "$listing" "$expected"

program=$work/$folder/kald12-update.exe
readme=$work/$folder/README.txt
licence=$work/$folder/LICENSE.txt
check "the program needs no DLL beside it" bash "$here/check_imports.sh" "$objdump" "$program"

output=$("${wine[@]}" "$program" </dev/null)
status=$?
check --seen "$output" "the program runs without a module: \"No connected device\"" \
  equal "$output" "No connected device$crlf"
check "the program runs without a module: status 1" test "$status" -eq 1

check "the licence is the project's" equal "$(tr -d '\r' <"$licence")" "$(cat "$root/LICENSE")"
check "the licence has Windows line ends" grep -q "$crlf\$" "$licence"
for topic in WinUSB Zadig "Device Manager" "second device" "Command Prompt" 255 "hw 257" \
  "hw 258" "Bind WinUSB to the module in its loader" "Error: -3" libusb-win32 "as -1 or -9" \
  "host controller" "What is not"; do
  check "the readme covers: $topic" grep -q "$topic" "$readme"
done
vendor=$(sed -n 's/^constexpr std::uint16_t VENDOR_ID = 0x\(.*\);/\1/p' \
  "$root/src/usb/module_identity.h")
product=$(sed -n 's/^constexpr std::uint16_t PRODUCT_ID = 0x\(.*\);/\1/p' \
  "$root/src/usb/module_identity.h")
check "the readme names the module's USB ID, $vendor:$product" grep -qi "$vendor:$product" "$readme"
check "the readme has Windows line ends" grep -q "$crlf\$" "$readme"
check "the readme has no placeholder left" not grep -q "@[A-Z_]*@" "$readme"
finish
