#!/usr/bin/env bash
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

has() { # property, condition
  if eval "$2"; then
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

has "position-independent executable (-pie)" \
  'grep -q "Type: *DYN" <<<"$header" && grep -q "FLAGS_1.*PIE" <<<"$dynamic"'
has "read-only relocations (-z relro)" 'grep -q "GNU_RELRO" <<<"$segments"'
has "immediate binding (-z now)" 'grep -qE "BIND_NOW|FLAGS_1.* NOW" <<<"$dynamic"'
has "stack protector (-fstack-protector-strong)" 'grep -q "__stack_chk_fail" <<<"$symbols"'
if $fortify; then
  has "fortified C library calls (-D_FORTIFY_SOURCE)" 'grep -qE "__[a-z]+_chk\b" <<<"$symbols"'
fi
has "non-executable stack" 'grep -E "GNU_STACK" <<<"$segments" | grep -qv "RWE"'

exit $((missing > 0))
