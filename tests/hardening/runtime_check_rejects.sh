#!/usr/bin/env bash
# The check of the run-time libraries must fail an executable that loads libstdc++ and takes its
# assertion handler from there; otherwise its pass on the program proves nothing.
# Usage: runtime_check_rejects.sh CHECK EXECUTABLE_WITH_LIBSTDCXX
set -uo pipefail
source "$(dirname "$0")/../lib/checks.sh"
runtime_check=$1 executable=$2
output=$(bash "$runtime_check" "$executable")
status=$?
echo "the check on $(basename "$executable") said:"
sed 's/^/    /' <<<"$output"
check "the check fails it" test "$status" -eq 1
check --seen "$output" "the check names its libstdc++" has_line "$output" "FAILED: it needs no libstdc++"
check --seen "$output" "the check finds no assertion handler of its own" \
  grep -q "^FAILED: it defines the C++ library's assertion handler itself" <<<"$output"
finish
