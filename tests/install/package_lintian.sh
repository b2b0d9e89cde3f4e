#!/usr/bin/env bash
# lintian, Debian's package checker, finds no error in the package; its other findings are shown.
set -uo pipefail
here=$(dirname "$0")
source "$here/../lib/checks.sh"
source "$here/module_facts.sh"
deb=$(package_in "$1")
check "./scripts/package left one package in $1" test -n "$deb" || finish

report=$(lintian --fail-on error --display-info --pedantic "$deb" 2>&1)
status=$?
echo "$report" | grep -v 'running with root privileges'
check --seen "$report" "lintian exits 0" test "$status" -eq 0
check --seen "$report" "lintian reports no error" not grep -q "^E: " <<<"$report"

finish
