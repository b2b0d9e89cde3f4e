#!/usr/bin/env bash
# The image size and the image list are the build's (KALD12_IMAGE_SIZE, KALD12_IMAGES in
# src/CMakeLists.txt); firmware/firmware_images.h must agree with them, or the build stops.
# Each case builds the images of a copy of the source tree with one fact changed.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
root=$1
export LC_ALL=C # the compiler quotes names in ASCII
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# A copy of the tracked sources, with one file changed by a sed script.
copy_with() { # name, file, sed script
  mkdir -p "$work/$1"
  git -C "$root" ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$work/$1")
  [ -z "$2" ] || sed -i "$3" "$work/$1/$2"
}
# Configures and builds the images of a copy; sets status and output.
build_images() { # name
  output=$({ cmake -S "$work/$1" -B "$work/build-$1" -DBUILD_TESTING=OFF -DKALD12_EMULATOR=OFF &&
    cmake --build "$work/build-$1" --target kald12_firmware -j "$(nproc)"; } 2>&1)
  status=$?
}

copy_with as-kept "" ""
build_images as-kept
check --seen "$output" "the sources as kept build their images" test "$status" -eq 0

copy_with larger-header src/firmware/firmware_images.h \
  's/^constexpr std::size_t IMAGE_SIZE = [0-9]*;/constexpr std::size_t IMAGE_SIZE = 163841;/'
check "the copy's header gives a larger size" \
  grep -q 'IMAGE_SIZE = 163841;' "$work/larger-header/src/firmware/firmware_images.h"
build_images larger-header
check --seen "$(tail -n 20 <<<"$output")" "a header size larger than the build's stops the build" \
  failed_saying "$status" "$output" \
    "firmware_images.h gives IMAGE_SIZE other than the build's KALD12_IMAGE_SIZE"

copy_with extra-image src/CMakeLists.txt \
  's/^set(KALD12_IMAGES image_hw_1_1 image_hw_1_2)$/set(KALD12_IMAGES image_hw_1_1 image_hw_1_2 image_hw_1_3)/'
cp "$root/firmware/image_hw_1_2.bin" "$work/extra-image/firmware/image_hw_1_3.bin"
check "the copy's list names a third image" \
  grep -q '^set(KALD12_IMAGES .* image_hw_1_3)$' "$work/extra-image/src/CMakeLists.txt"
build_images extra-image
check --seen "$(tail -n 20 <<<"$output")" "an image the header does not declare stops the build" \
  failed_saying "$status" "$output" "'image_hw_1_3' was not declared"

# The revision an image fits is read from its name, major and minor number each a byte of it.
configure_images() { # name
  output=$(cmake -S "$work/$1" -B "$work/build-$1" -DBUILD_TESTING=OFF -DKALD12_EMULATOR=OFF 2>&1)
  status=$?
}
copy_with two-digit-minor src/CMakeLists.txt \
  's/^set(KALD12_IMAGES image_hw_1_1 image_hw_1_2)$/set(KALD12_IMAGES image_hw_1_1 image_hw_1_10)/'
cp "$root/firmware/image_hw_1_2.bin" "$work/two-digit-minor/firmware/image_hw_1_10.bin"
configure_images two-digit-minor
identities=$work/build-two-digit-minor/src/firmware/image_identities.cpp
check --seen "$output" "a list with image_hw_1_10 configures" test "$status" -eq 0
check --seen "$(cat "$identities" 2>&1)" "image_hw_1_10 fits revision 1.10, the word 0x10a" \
  grep -qi '{0x10a, "' "$identities"

for name in image_hw_1 image_hw_1_x image_hw_1_256; do
  copy_with "unreadable-$name" src/CMakeLists.txt \
    "s/^set(KALD12_IMAGES image_hw_1_1 image_hw_1_2)$/set(KALD12_IMAGES image_hw_1_1 $name)/"
  cp "$root/firmware/image_hw_1_2.bin" "$work/unreadable-$name/firmware/$name.bin"
  configure_images "unreadable-$name"
  check --seen "$(tail -n 20 <<<"$output")" "an image named $name stops the build" \
    failed_saying "$status" "$output" "$name: "
done

finish
