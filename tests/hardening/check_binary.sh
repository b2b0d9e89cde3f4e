#!/usr/bin/env bash
# Checks with readelf that an executable was built with the usual hardening: a position-
# independent executable, full RELRO (relocations read-only and bound at start), stack
# protector and fortified C library calls, and a stack that is not executable. Prints one line
# per property and exits 1 when any is missing. --without-fortify leaves out the fortified
# calls, for an unoptimised build, where _FORTIFY_SOURCE has no effect.
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
fortify=true
if [ "$1" = --without-fortify ]; then
  fortify=false
  shift
fi
binary=$1

header=$(readelf -hW "$binary") || exit 2
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
symbols=$(readelf --dyn-syms -W "$binary")

pie() { grep -q "Type: *DYN" <<<"$header" && grep -q "FLAGS_1.*PIE" <<<"$dynamic"; }
stack_not_executable() { grep -E "GNU_STACK" <<<"$segments" | grep -qv "RWE"; }

check "position-independent executable (-pie)" pie
check "read-only relocations (-z relro)" matches "$segments" "GNU_RELRO"
check "immediate binding (-z now)" matches "$dynamic" "BIND_NOW|FLAGS_1.* NOW"
check "stack protector (-fstack-protector-strong)" matches "$symbols" "__stack_chk_fail"
if $fortify; then
  check "fortified C library calls (-D_FORTIFY_SOURCE)" matches "$symbols" "__[a-z]+_chk\b"
fi
check "non-executable stack" stack_not_executable

finish
