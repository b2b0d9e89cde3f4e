#!/usr/bin/env bash
# shellcheck disable=SC2317 # flag and symbol are called through check, which shellcheck cannot see
# Checks with objdump that a Windows program carries the PE hardening: address-space layout
# randomisation with 64-bit entropy, data execution prevention, and the stack protector. Prints
# one line per property, "ok: " or "FAILED: ", and exits 1 when any is missing (2 when objdump
# cannot read the program).
set -uo pipefail
# shellcheck source=SCRIPTDIR/../lib/checks.sh
source "$(dirname "$0")/../lib/checks.sh"
objdump=$1 program=$2

headers=$("$objdump" -p "$program") || exit 2
symbols=$("$objdump" -t "$program")
# The flags objdump lists, one a line, under the header field that holds them.
characteristics=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$headers")

flag() { grep -qw "$1" <<<"$characteristics"; }
symbol() { grep -qw "$1" <<<"$symbols"; }

check "address-space layout randomisation (--dynamicbase)" flag DYNAMIC_BASE
check "64-bit address-space entropy (--high-entropy-va)" flag HIGH_ENTROPY_VA
check "data execution prevention (--nxcompat)" flag NX_COMPAT
check "stack protector (-fstack-protector-strong)" symbol __stack_chk_fail
finish
