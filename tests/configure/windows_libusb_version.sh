#!/usr/bin/env bash
# The Windows build follows libusb 1.0.30's Windows backend: configuring it against an older
# libusb for Windows stops with an error that says so, and 1.0.30 passes. Each case configures
# the tree for Windows against a stand-in libusb folder whose pkg-config file names the version.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
root=$1
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "no mingw-w64 cross compiler"
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT

# Configures a Windows build against a libusb of that version; sets status and output.
configure_with() { # libusb version
  local prefix=$work/libusb-$1
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include/libusb-1.0"
  cp /usr/include/libusb-1.0/libusb.h "$prefix/include/libusb-1.0/"
  cat >"$prefix/lib/pkgconfig/libusb-1.0.pc" <<PC
prefix=$prefix
Name: libusb-1.0
Description: a stand-in of libusb for Windows, for configuring only
Version: $1
Libs: -L\${prefix}/lib -lusb-1.0
Cflags: -I\${prefix}/include/libusb-1.0
PC
  output=$(cmake -S "$root" -B "$work/build-$1" --toolchain "$root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DKALD12_WINDOWS_PREFIX="$prefix" -DBUILD_TESTING=OFF 2>&1)
  status=$?
}

configure_with 1.0.28
check --seen "$(tail -n 20 <<<"$output")" "libusb 1.0.28 for Windows stops the configuration" \
  failed_saying "$status" "$output" "libusb 1.0.28 for Windows is too old"
configure_with 1.0.30
check --seen "$(tail -n 20 <<<"$output")" "libusb 1.0.30 for Windows passes" test "$status" -eq 0

finish
