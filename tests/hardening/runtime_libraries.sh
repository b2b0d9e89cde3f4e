#!/usr/bin/env bash
# Checks with readelf which shared libraries an executable loads at run time: only libusb and
# the C library (with, on arm64 and armhf, its dynamic loader, which holds the stack protector's
# guard value there), not the C++ runtime library (libstdc++), which would cost a millisecond of
# every start and over a mebibyte of memory. The C++ library's checks (_GLIBCXX_ASSERTIONS) stay
# on: the executable must define their failure handler itself.
# Usage: runtime_libraries.sh EXECUTABLE
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
binary=$1

dynamic=$(readelf -dW "$binary") || exit 2
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
echo "needed at run time: $(tr '\n' ' ' <<<"$needed")"
check --seen "$needed" "it needs libusb-1.0" has_line "$needed" libusb-1.0.so.0
check --seen "$needed" "it needs no libstdc++" not matches "$needed" '^libstdc\+\+'
check --seen "$needed" "it needs nothing but libusb-1.0 and the C library" \
  empty "$(grep -vxE 'libusb-1\.0\.so\.0|libc\.so\.6|ld-linux-(aarch64|armhf)\.so\.[0-9]+' <<<"$needed")"

# Defined (a section number, not UND) by the executable itself: the handler of a failed check.
handler=$(readelf -sW "$binary" | awk '$8 == "_ZSt21__glibcxx_assert_failPKciS0_S0_" { print $7 }' |
  sort -u)
check --seen "section: ${handler:-none}" \
  "it defines the C++ library's assertion handler itself (_GLIBCXX_ASSERTIONS stays on)" \
  matches "$handler" '^[0-9]+$'

finish
