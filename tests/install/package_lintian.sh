#!/usr/bin/env bash
# lintian, Debian's package checker, finds no error in the package; its other findings are shown.
set -uo pipefail
source "$(dirname "$0")/checks.sh"
deb=$(package_in "$1")
expect "./scripts/package left one package in $1" '[ -n "$deb" ]'
[ -n "$deb" ] || { finish; exit; }

report=$(lintian --fail-on error --display-info --pedantic "$deb" 2>&1)
status=$?
echo "$report" | grep -v 'running with root privileges'
expect "lintian finds no error" \
  '[ $status -eq 0 ] && ! grep -q "^E: " <<<"$report"' "$report"

finish
