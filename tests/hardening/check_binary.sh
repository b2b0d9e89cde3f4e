#!/usr/bin/env bash
# shellcheck disable=SC2317 # the checks are called through has(), which shellcheck cannot see
# Checks with readelf that an executable was built with the usual hardening: a position-
# independent executable, full RELRO (relocations read-only and bound at start), stack
# protector and fortified C library calls, and a stack that is not executable. Prints one line
# per property and exits 1 when any is missing. --without-fortify leaves out the fortified
# calls, for an unoptimised build, where _FORTIFY_SOURCE has no effect.
set -uo pipefail
fortify=true
if [ "$1" = --without-fortify ]; then
  fortify=false
  shift
fi
binary=$1
missing=0

has() { # property, the function that checks for it
  if "$2"; then
    echo "ok: $1"
  else
    echo "missing: $1"
    missing=$((missing + 1))
  fi
}

header=$(readelf -hW "$binary") || exit 2
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
symbols=$(readelf --dyn-syms -W "$binary")

# The checks, each called through has().
pie() { grep -q "Type: *DYN" <<<"$header" && grep -q "FLAGS_1.*PIE" <<<"$dynamic"; }
relro() { grep -q "GNU_RELRO" <<<"$segments"; }
bind_now() { grep -qE "BIND_NOW|FLAGS_1.* NOW" <<<"$dynamic"; }
stack_protector() { grep -q "__stack_chk_fail" <<<"$symbols"; }
fortified() { grep -qE "__[a-z]+_chk\b" <<<"$symbols"; }
stack_not_executable() { grep -E "GNU_STACK" <<<"$segments" | grep -qv "RWE"; }

has "position-independent executable (-pie)" pie
has "read-only relocations (-z relro)" relro
has "immediate binding (-z now)" bind_now
has "stack protector (-fstack-protector-strong)" stack_protector
if $fortify; then
  has "fortified C library calls (-D_FORTIFY_SOURCE)" fortified
fi
has "non-executable stack" stack_not_executable

exit $((missing > 0))
