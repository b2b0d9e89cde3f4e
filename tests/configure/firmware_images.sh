#!/usr/bin/env bash
# Configures the project against image folders of every kind and checks what configure says:
# a missing image or one of the wrong size stops it with a clear message; the committed
# stand-ins give a warning; other images of the right size give none.
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

configure() { # folder -> configure's output on one line, as cmake wraps its messages
  output=$(cmake -S "$root" -B "$work/build-$1" -DKALD12_FIRMWARE_DIR="$work/$1" \
    -DBUILD_TESTING=OFF 2>&1)
  status=$?
  output=$(tr -s ' \n' '  ' <<<"$output")
}

expect() { # description, condition
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "FAILED: $1"
    echo "    $output"
    failures=$((failures + 1))
  fi
}

mkdir "$work/missing"
cp "$root/firmware/image_hw_1_1.bin" "$work/missing/"
configure missing
expect "a missing image stops configure" \
  '[ $status -ne 0 ] && grep -q "Firmware image image_hw_1_2 not found" <<<"$output"'

mkdir "$work/short"
cp "$root/firmware/image_hw_1_1.bin" "$work/short/"
head -c 163839 "$root/firmware/image_hw_1_2.bin" >"$work/short/image_hw_1_2.bin"
configure short
expect "an image one byte short stops configure" \
  '[ $status -ne 0 ] && grep -q "is 163839 bytes; it must be exactly 163840 bytes" <<<"$output"'

mkdir "$work/long"
cp "$root/firmware/image_hw_1_2.bin" "$work/long/"
{ cat "$root/firmware/image_hw_1_1.bin"; printf 'x'; } >"$work/long/image_hw_1_1.bin"
configure long
expect "an image one byte long stops configure" \
  '[ $status -ne 0 ] && grep -q "is 163841 bytes; it must be exactly 163840 bytes" <<<"$output"'

mkdir "$work/stand-ins"
cp "$root"/firmware/image_hw_1_*.bin "$work/stand-ins/"
configure stand-ins
expect "the stand-ins configure with a warning for each" \
  '[ $status -eq 0 ] && [ "$(grep -o "is a stand-in image, not real" <<<"$output" | wc -l)" -eq 2 ]'

mkdir "$work/other"
for name in image_hw_1_1 image_hw_1_2; do
  { printf 'other'; tail -c +6 "$root/firmware/$name.bin"; } >"$work/other/$name.bin"
done
configure other
expect "other images of the right size configure without a warning" \
  '[ $status -eq 0 ] && ! grep -q "stand-in" <<<"$output"'

exit $((failures > 0))
