#!/usr/bin/env bash
# Stands in for kald12-update in an end-to-end scenario: runs the real program under valgrind's
# memcheck, with the arguments given. KALD12_MEMCHECK_UPDATER names the program,
# KALD12_MEMCHECK_LOGS the folder for one log per run. Any memory error, and any block definitely
# or indirectly lost at exit, makes the exit status 99, which no scenario expects.
set -euo pipefail
exec valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all \
  --errors-for-leak-kinds=definite,indirect --track-origins=yes --error-exitcode=99 \
  --log-file="$KALD12_MEMCHECK_LOGS/memcheck.%p.log" "$KALD12_MEMCHECK_UPDATER" "$@"
