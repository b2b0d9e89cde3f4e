#!/usr/bin/env bash
# The program that kald12-emu runs for a browser test: the page's server, then the browser, both
# in the testbed's own network namespace, where the browser reaches the server at
# 127.0.0.1:PORT. Each ends with this script: the server once the browser has ended, the browser
# when a signal stops the run (the emulator passes its own on). The browser's status is the
# script's. Usage: page_in_testbed.sh WEB_DIR WORK PORT BROWSER [ARGUMENT...]: the server serves
# WEB_DIR and the harness, and writes WORK/port once it listens and the harness's report to
# WORK/report (page_server.py).
set -uo pipefail
web_dir=$1 work=$2 port=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"

rm -f "$work/port"
# The server has nothing to do with the module: it runs without umockdev's preload (which the
# emulator gives its program), and without the descriptors past standard error, which may be
# the browser's (a DevTools pipe).
env -u LD_PRELOAD setpriv --pdeathsig TERM python3 "$here/page_server.py" "$web_dir" "$here" \
  "$work/port" "$work/report" "$port" 3>&- 4>&- &
server=$!
trap 'kill "$server" 2>/dev/null' EXIT
wait_until 10 test -s "$work/port" || { echo "the page server did not start" >&2; exit 1; }

setpriv --pdeathsig TERM "$@" &
browser=$!
trap 'kill -TERM "$browser" 2>/dev/null' TERM INT HUP
# A signal caught ends the wait early: wait on until the browser has ended.
while wait "$browser"; status=$?; kill -0 "$browser" 2>/dev/null; do :; done
exit "$status"
