#!/usr/bin/env bash
# shellcheck disable=SC2317 # the checks are called through has(), which shellcheck cannot see
# Checks with objdump that a Windows program carries the PE hardening: address-space layout
# randomisation with 64-bit entropy, data execution prevention, and the stack protector. Prints
# one line per property and exits 1 when any is missing.
set -uo pipefail
objdump=$1 program=$2
missing=0

headers=$("$objdump" -p "$program") || exit 2
symbols=$("$objdump" -t "$program")
# The flags objdump lists, one a line, under the header field that holds them.
characteristics=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$headers")

has() { # property, then the command that checks for it
  local property=$1
  shift
  if "$@"; then
    echo "ok: $property"
  else
    echo "missing: $property"
    missing=$((missing + 1))
  fi
}
flag() { grep -qw "$1" <<<"$characteristics"; }
symbol() { grep -qw "$1" <<<"$symbols"; }

has "address-space layout randomisation (--dynamicbase)" flag DYNAMIC_BASE
has "64-bit address-space entropy (--high-entropy-va)" flag HIGH_ENTROPY_VA
has "data execution prevention (--nxcompat)" flag NX_COMPAT
has "stack protector (-fstack-protector-strong)" symbol __stack_chk_fail
exit $((missing > 0))
