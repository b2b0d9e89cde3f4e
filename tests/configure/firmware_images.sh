#!/usr/bin/env bash
# Configures the project against image folders of every kind and checks what configure says:
# a missing image or one of the wrong size stops it with a clear message; the committed
# stand-ins give a warning; other images of the right size give none.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
root=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

configure() { # folder -> sets status, and output: configure's output on one line, as cmake wraps its messages
  output=$(cmake -S "$root" -B "$work/build-$1" -DKALD12_FIRMWARE_DIR="$work/$1" \
    -DBUILD_TESTING=OFF 2>&1)
  status=$?
  output=$(tr -s ' \n' '  ' <<<"$output")
}

# What configure must say of a folder that it accepts: go on with COUNT warnings.
goes_on_with_warnings() { # count
  [ "$status" -eq 0 ] && [ "$(grep -o "is a stand-in image, not real" <<<"$output" | wc -l)" -eq "$1" ]
}

mkdir "$work/missing"
cp "$root/firmware/image_hw_1_1.bin" "$work/missing/"
configure missing
check --seen "$output" "a missing image stops configure" \
  failed_saying "$status" "$output" "Firmware image image_hw_1_2 not found"

mkdir "$work/short"
cp "$root/firmware/image_hw_1_1.bin" "$work/short/"
head -c 163839 "$root/firmware/image_hw_1_2.bin" >"$work/short/image_hw_1_2.bin"
configure short
check --seen "$output" "an image one byte short stops configure" \
  failed_saying "$status" "$output" "is 163839 bytes; it must be exactly 163840 bytes"

mkdir "$work/long"
cp "$root/firmware/image_hw_1_2.bin" "$work/long/"
{ cat "$root/firmware/image_hw_1_1.bin"; printf 'x'; } >"$work/long/image_hw_1_1.bin"
configure long
check --seen "$output" "an image one byte long stops configure" \
  failed_saying "$status" "$output" "is 163841 bytes; it must be exactly 163840 bytes"

mkdir "$work/stand-ins"
cp "$root"/firmware/image_hw_1_*.bin "$work/stand-ins/"
configure stand-ins
check --seen "$output" "the stand-ins configure with a warning for each" goes_on_with_warnings 2

mkdir "$work/other"
for name in image_hw_1_1 image_hw_1_2; do
  { printf 'other'; tail -c +6 "$root/firmware/$name.bin"; } >"$work/other/$name.bin"
done
configure other
check --seen "$output" "other images of the right size configure without a warning" \
  goes_on_with_warnings 0

finish
