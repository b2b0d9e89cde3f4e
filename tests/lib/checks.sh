# shellcheck shell=bash
# The checks of the project's shell tests. Source it. Each check prints one line, "ok: WHAT" or
# "FAILED: WHAT" followed by what was seen, indented; `finish` ends the test, with status 1
# when any check failed. A check is a command and its arguments, run as they are (no eval):
#
#   check "cmake --install succeeds" test "$status" -eq 0
#   check --seen "$output" "the tree holds the program" equal "$actual" "$expected"
#
# A failed check is counted, not fatal, so a test shows every fault at once; check itself
# returns the condition's status for a test that cannot go on without it.

checks_failed=0

# check [--seen TEXT] WHAT COMMAND [ARGUMENT...]: TEXT is shown when the check fails.
check() {
  local seen=
  if [ "$1" = --seen ]; then
    seen=$2
    shift 2
  fi
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    return 0
  fi
  fail "$what" "$seen"
  return 1
}

# fail WHAT [SEEN]: a check that failed on its own terms.
fail() {
  echo "FAILED: $1"
  if [ -n "${2:-}" ]; then
    printf '%s\n' "$2" | sed 's/^/    /'
  fi
  checks_failed=$((checks_failed + 1))
}

# skip REASON: the test cannot run here; CTest counts status 77 as skipped (SKIP_RETURN_CODE).
skip() {
  echo "SKIPPED: $1"
  exit 77
}

# wait_until SECONDS COMMAND [ARGUMENT...]: runs the command every 50 ms until it succeeds, and
# returns 1 when SECONDS of the clock pass first. The deadline is of time, not of tries, so a
# slow condition on a loaded machine does not stretch it.
wait_until() {
  local deadline=$((${EPOCHREALTIME//[!0-9]/} + $1 * 1000000)) # in microseconds
  shift
  until "$@"; do
    [ "${EPOCHREALTIME//[!0-9]/}" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Whether every check so far held.
all_held() { [ "$checks_failed" -eq 0 ]; }

# Ends the test: status 0 when every check held, 1 otherwise.
finish() {
  if [ "$checks_failed" -gt 0 ]; then
    echo "$checks_failed check(s) failed"
    exit 1
  fi
  exit 0
}

# --- conditions for check --------------------------------------------------------------------

# equal A B: the two texts are the same.
equal() { [ "$1" = "$2" ]; }

# empty TEXT: the text is empty.
empty() { [ -z "$1" ]; }

# has_line TEXT LINE: one of the text's lines is exactly LINE.
has_line() { grep -qxF -- "$2" <<<"$1"; }

# matches TEXT PATTERN: one of the text's lines matches the extended regular expression.
matches() { grep -qE -- "$2" <<<"$1"; }

# file_has_line FILE LINE: one of the file's lines is exactly LINE.
file_has_line() { grep -qxF -- "$2" "$1"; }

# failed_saying STATUS OUTPUT MESSAGE: a command that failed (STATUS other than 0) and said
# MESSAGE somewhere in its OUTPUT.
failed_saying() { [ "$1" -ne 0 ] && grep -qF -- "$3" <<<"$2"; }

# not COMMAND [ARGUMENT...]: the command fails.
not() { ! "$@"; }
