#!/usr/bin/env bash
# Runs the console probe at a terminal made by script(1) and checks that its progress mark is on
# the terminal while the probe still works; then lets it finish by making the file it waits for.
# Arguments: script(1), then the command that runs the probe (an emulator's words before it, if
# any); the file is added as the probe's argument.
set -uo pipefail
script_command=$1
shift
work=$(mktemp -d) || exit 1
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# What the terminal shows, without its control sequences (Wine's console hides and shows the
# cursor around every character it writes).
screen() { sed 's/\x1b\[[?0-9;]*[A-Za-z]//g' "$work/screen"; }

"$script_command" -qefc "exec $(printf '%q ' "$@" "$work/go")" /dev/null </dev/null >"$work/screen" 2>&1 &
pid=$!

shown=false
for _ in $(seq 300); do # up to 30 s: a first start of Wine takes a while
  if screen | grep -q '\*'; then
    shown=true
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! $shown; then
  echo "FAILED: no mark on the terminal while the probe works; the terminal showed:"
  cat -v "$work/screen"
  exit 1
fi
screen | grep -q 'done' && { echo "FAILED: the probe did not wait for its file"; exit 1; }
echo "ok: the mark is on the terminal while the probe works"

touch "$work/go"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || { echo "FAILED: the probe ended with status $status"; exit 1; }
screen | grep -q 'done' ||
  { echo "FAILED: the probe did not finish its work"; cat -v "$work/screen"; exit 1; }
echo "ok: the probe finished"
