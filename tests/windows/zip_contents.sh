#!/usr/bin/env bash
# Unpacks the Windows zip and checks it: one folder of the zip's name holding exactly the program,
# the readme and the licence; the program imports no DLL but the system's and runs under Wine
# (no module here: "No connected device", status 1); the readme says what a technician needs.
# Arguments: the zip, objdump, this folder, the command that runs Windows programs.
set -uo pipefail
zip=$1 objdump=$2 here=$3
shift 3
wine=("$@")
root=$here/../..
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

expect() { # description, then the command that checks it
  local description=$1
  shift
  if "$@"; then
    echo "ok: $description"
  else
    echo "FAILED: $description"
    failures=$((failures + 1))
  fi
}
not() { ! "$@"; }
crlf=$'\r'

[ -f "$zip" ] || { echo "FAILED: no zip $zip"; exit 1; }
echo "zip: $zip, $(stat -c %s "$zip") bytes"
(cd "$work" && cmake -E tar xf "$zip") || { echo "FAILED: the zip does not unpack"; exit 1; }
folder=$(basename "$zip" .zip)
listing=$(cd "$work" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
expected="./$folder ./$folder/LICENSE.txt ./$folder/README.txt ./$folder/kald12-update.exe "
expect "exactly the program, the readme and the licence, in $folder/" \
  [ "$listing" = "$expected" ]
[ "$listing" = "$expected" ] || echo "    seen: $listing"

program=$work/$folder/kald12-update.exe
readme=$work/$folder/README.txt
licence=$work/$folder/LICENSE.txt
expect "the program needs no DLL beside it" bash "$here/check_imports.sh" "$objdump" "$program"

output=$("${wine[@]}" "$program" </dev/null)
status=$?
expect "the program runs without a module: \"No connected device\"" \
  [ "$output" = "No connected device$crlf" ]
expect "the program runs without a module: status 1" [ "$status" -eq 1 ]

expect "the licence is the project's" [ "$(tr -d '\r' <"$licence")" = "$(cat "$root/LICENSE")" ]
expect "the licence has Windows line ends" grep -q "$crlf\$" "$licence"
for topic in WinUSB Zadig "Device Manager" "second device" "Command Prompt" 255 "hw 257" \
  "hw 258"; do
  expect "the readme covers: $topic" grep -q "$topic" "$readme"
done
vendor=$(sed -n 's/^constexpr std::uint16_t VENDOR_ID = 0x\(.*\);/\1/p' \
  "$root/src/usb/module_identity.h")
product=$(sed -n 's/^constexpr std::uint16_t PRODUCT_ID = 0x\(.*\);/\1/p' \
  "$root/src/usb/module_identity.h")
expect "the readme names the module's USB ID, $vendor:$product" grep -qi "$vendor:$product" "$readme"
expect "the readme has Windows line ends" grep -q "$crlf\$" "$readme"
expect "the readme has no placeholder left" not grep -q "@[A-Z_]*@" "$readme"

[ "$failures" -eq 0 ] || echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
