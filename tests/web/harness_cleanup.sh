#!/usr/bin/env bash
# A browser start that hangs and is retried leaves nothing behind: the first start of a stand-in
# browser asks for nothing and hangs, blocking every signal but SIGKILL, with a helper in a
# session of its own (as Chromium's crash handler starts); the second start is the real browser,
# which runs the page to its end. Afterwards no process of the run is left, by its mark or by
# the pids that the first start wrote down.
# Usage: harness_cleanup.sh KALD12_EMU WEB_DIR
# shellcheck disable=SC2034,SC2154 # BROWSER_START_S is web_common's, page_result run_page's
set -uo pipefail
emulator=$1 web_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib/checks.sh"
source "$here/web_common.sh"

find_chromium || skip "no chromium (Debian package chromium)"
can_grant || skip "the browser's grant is a managed policy in $KALD12_POLICY_DIR: run as root"
[ -f "$web_dir/kald12-update.wasm" ] || skip "the page is not built (no em++)"
work=$(mktemp -d)
trap 'stop_page_run; rm -rf "$work"' EXIT

cat >"$work/browser" <<STANDIN
#!/usr/bin/env bash
if [ ! -e "$work/first-start" ]; then
  setsid perl -e '\$SIG{\$_} = "IGNORE" for keys %SIG; sleep 600' &
  echo "\$!" >>"$work/first-start"
  perl -e '\$SIG{\$_} = "IGNORE" for keys %SIG; sleep 600' &
  echo "\$!" >>"$work/first-start"
  echo "\$\$" >>"$work/first-start"
  trap '' TERM INT HUP QUIT USR1 USR2
  wait
fi
exec "$chromium" "\$@"
STANDIN
chmod +x "$work/browser"
real_chromium=$chromium
BROWSER_START_S=5
KALD12_CHROMIUM=$work/browser find_chromium
mkdir "$work/run"
output=$(run_page "$emulator" "$web_dir" "$work/run" index.html enter --hw 1.1 2>&1; echo "result $page_result")
check --seen "$output" "the browser was started again after a start that asked for nothing" \
  matches "$output" "starting it again"
check --seen "$output" "the second start ran the page to its end" matches "$output" "result written"
chromium=$real_chromium
left=$(run_processes "$work/run")
check --seen "$(ps -o pid,pgid,sid,stat,args -p "${left//$'\n'/,}" 2>/dev/null)" \
  "no process of the run is left" empty "$left"
check "the first start wrote down its three processes" \
  equal "$(wc -l <"$work/first-start" 2>/dev/null)" 3
# shellcheck disable=SC2046 # the pids, one a word
alive=$(ps -o pid=,args= -p $(paste -sd, "$work/first-start") 2>/dev/null)
check --seen "$alive" "the hung first start and its helpers are gone" empty "$alive"
finish
