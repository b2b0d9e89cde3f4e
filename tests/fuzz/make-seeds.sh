#!/usr/bin/env bash
# Writes the seed inputs of the fuzz targets into corpus/ (see reply_script.h and
# command_line_fuzzer.cpp for the formats). The files are committed; run this only to change
# the seeds, and keep the inputs of past findings, which live next to them.
set -euo pipefail
cd "$(dirname "$0")/corpus"

# Reply script entries.
byte() { printf '%b' "\\x$(printf %02x "$1")"; } # one byte, given as a number
pass() { # the module's own answers for the next N transfers
  local n=$1
  while [ "$n" -gt 127 ]; do byte 191; n=$((n - 127)); done
  [ "$n" -gt 0 ] && byte $((n + 64))
  return 0
}
fail() { byte $((191 - $1)); } # the transfer fails with code $1 (-1 to -63)
reply() { # a reply of these bytes, given as hex pairs
  byte $#
  for pair in "$@"; do byte $((16#$pair)); done
}
# Bulk transfers are numbered from 1 in each run. A pass of a module in its loader starts with
# the version request and its reply; block B's first data send is then transfer 3 + 140 * B,
# its write request transfer 141 + 140 * B. A module in its application firmware takes 3
# transfers (version request, reply, reset) before the loader's pass.
seed() { cat >"replies/$1"; }

# Byte 0: bit 0 loader at start, bit 1 revision 1.2, bit 2 revision on the command line.
for scene in 0 1 2 3 4 5 6 7; do
  byte "$scene" | seed "scene-$scene-module-answers-all"
done
{ printf '\x00'; pass 1; fail -7; } | seed operative-version-read-times-out
{ printf '\x00'; pass 2; fail -7; } | seed operative-reset-times-out
{ printf '\x05'; pass 1; reply 01 02 00 ff 00 01; } | seed loader-short-version-reply
{ printf '\x05'; pass 1; reply; } | seed loader-empty-version-reply
{ printf '\x05'; pass 1; reply 01; } | seed loader-one-byte-version-reply
filler=()
for _ in $(seq 56); do filler+=(a5); done
{ printf '\x07'; pass 1; reply 01 02 00 ff 00 01 02 01 "${filler[@]}"; } |
  seed loader-full-packet-version-reply
{ printf '\x05'; pass 1; reply 01 02 00 ff 00 02 03 01; } | seed loader-unsupported-io-version
{ printf '\x00'; pass 1; reply 01 02 03 01 00 01 03 01; } | seed operative-unsupported-revision
{ printf '\x05'; pass $((141 + 140 * 3)); reply f1 01; } | seed loader-block-3-write-code-without-reply-bit
{ printf '\x02'; pass $((3 + 3 + 140 * 20 + 30)); fail -9; } | seed operative-block-20-data-send-reply-stalls
{ printf '\x06'; pass $((140 + 140 * 39)); fail -4; } | seed loader-last-write-request-no-device
{ printf '\x04'; pass $((142 + 140 * 39)); fail -4; } | seed loader-final-reset-no-device
{ printf '\x01'; pass 1; printf '\xff\xff\xff\xff\x7f'; } | seed loader-version-read-any-code

# Command lines: the revision word before the scan (2 bytes), then the arguments, each ended by
# a zero byte (the last may be left open).
cl() { cat >"command_line/$1"; }
printf '\x00\x00kald12-update\x00hw\x00258' | cl revision-1-2
printf '\x00\x00kald12-update\x00hw\x00hw\x00258' | cl keyword-as-number
printf '\x02\x01kald12-update\x00--help\x00258' | cl no-keyword
printf '\x00\x00hw\x00258' | cl keyword-as-program-name
printf '\x00\x00kald12-update\x00hw\x00 \t-2147483649' | cl below-the-lower-limit
printf '\x00\x00kald12-update\x00hw\x0099999999999999999999\x00hw' | cl above-the-upper-limit
printf '\x00\x00kald12-update\x00hw\x000x102' | cl hexadecimal
printf '\x00\x00kald12-update\x00hw\x00+65794abc' | cl low-16-bits
printf '\x00\x00kald12-update\x00--port\x001-2.3\x00--report=r.json\x00--check-reboot\x00hw\x00-1' |
  cl options-port-report-check
printf '\x00\x00kald12-update\x00hw\x00--help\x00-V\x00--list' | cl options-after-hw
printf '\x00\x00kald12-update\x00--report\x00hw\x00-x' | cl options-value-is-no-keyword
printf '\x00\x00kald12-update\x00--port=1-02\x00--bogus' | cl options-malformed-port
