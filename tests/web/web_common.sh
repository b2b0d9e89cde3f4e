# shellcheck shell=bash
# What the web updater's tests and benchmark share: Chromium found, the policy that grants the
# served page the module, and one run of the page under the emulated module, where the page's
# server and the browser run together (page_in_testbed.sh). Source it after tests/lib/checks.sh.

KALD12_POLICY_DIR=/etc/chromium/policies/managed
# The page server's port: in the testbed's own network namespace, where nothing else listens.
KALD12_PAGE_PORT=8080
web_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Sets chromium to the browser on PATH, or to KALD12_CHROMIUM.
find_chromium() {
  chromium=${KALD12_CHROMIUM:-$(command -v chromium || true)}
  [ -n "$chromium" ] && [ -x "$chromium" ]
}

# Whether the policy can be written: Chromium reads managed policies only from /etc.
can_grant() {
  [ "$(id -u)" -eq 0 ]
}

# Chromium's flags for a run without a person and without a network; as root, it starts only
# without its sandbox. Under umockdev's preload a browser now and then never gets as far as asking
# for the page (seen here: one start in five; a child that it had forked waited, before its
# exec, on a lock it inherited; in one process, --single-process, as often): run_page starts
# such a browser again.
chromium_flags() {
  local profile=$1
  chromium_args=(--headless=new --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync
    --disable-breakpad --enable-logging=stderr "--user-data-dir=$profile")
  [ "$(id -u)" -ne 0 ] || chromium_args+=(--no-sandbox)
}

policy_file=
emulator_pid=
page_profile=

# Grants pages of http://127.0.0.1:PORT the module (ids in decimal, as the policy wants them).
# One policy file, the same for every test: the tests that write it hold one CTest resource lock.
grant_module() {
  local port=$1
  policy_file=$KALD12_POLICY_DIR/kald12-update-web-test.json
  mkdir -p "$KALD12_POLICY_DIR"
  printf '{"WebUsbAllowDevicesForUrls": [{"devices": [{"vendor_id": %d, "product_id": %d}], "urls": ["http://127.0.0.1:%d"]}]}\n' \
    0x04D8 0x3101 "$port" >"$policy_file"
}

# The browser whose profile is PROFILE: its lock names it, HOST-PID.
browser_of() {
  local lock
  lock=$(readlink "$1/SingletonLock" 2>/dev/null) || return 1
  echo "${lock##*-}"
}

# Ends the emulator, and so the browser it runs; a browser that outlives it is ended by its pid.
stop_browser() {
  local profile=$1 browser
  [ -z "$emulator_pid" ] || { kill -TERM "$emulator_pid" 2>/dev/null || true; }
  [ -z "$emulator_pid" ] || wait "$emulator_pid" 2>/dev/null || true
  emulator_pid=''
  browser=$(browser_of "$profile") || return 0
  wait_until 10 not kill -0 "$browser" 2>/dev/null || kill -KILL "$browser" 2>/dev/null || true
}

# Ends the browser and with it the page's server.
stop_page_run() {
  [ -z "$page_profile" ] || stop_browser "$page_profile"
  [ -z "$policy_file" ] || rm -f "$policy_file"
  policy_file='' page_profile=''
}

# A browser under the emulator that has asked for nothing this long after its start will not.
BROWSER_START_S=10
BROWSER_STARTS=5

# start_browser EMULATOR WEB_DIR WORK URL [EMULATOR_OPTION...]: the emulator with the options,
# and under it the server of WEB_DIR and the browser; the flash and the request log land in WORK.
start_browser() {
  local emulator=$1 web_dir=$2 work=$3 url=$4
  shift 4
  rm -rf "$page_profile" "$work/flash" "$work/requests"
  TMPDIR=$work/tmp "$emulator" "$@" --flash-out "$work/flash" --request-log "$work/requests" -- \
    bash "$web_here/page_in_testbed.sh" "$web_dir" "$work" "$KALD12_PAGE_PORT" \
    "$chromium" "${chromium_args[@]}" "$url" >"$work/browser.out" 2>"$work/browser.err" &
  emulator_pid=$!
}

# run_page EMULATOR WEB_DIR WORK PAGE ANSWER [EMULATOR_OPTION...]: one run of PAGE in Chromium
# under the emulator, to the harness's report; the flash and the request log land in WORK. Sets
# page_dialogue, page_result, page_warning and page_ms (the run's time from Connect to its end).
# A browser that never asks for the harness (see chromium_flags) is ended and started again,
# with a new emulator, as a run of its own: the module had received nothing.
# shellcheck disable=SC2034 # the page_ results are the caller's
run_page() {
  local emulator=$1 web_dir=$2 work=$3 page=$4 answer=$5 report url start
  shift 5
  grant_module "$KALD12_PAGE_PORT"
  page_profile=$work/profile
  chromium_flags "$page_profile"
  mkdir -p "$work/tmp"
  url="http://127.0.0.1:$KALD12_PAGE_PORT/harness.html?answer=$answer&page=${page//\?/%3F}"
  for ((start = 1; ; start++)); do
    start_browser "$emulator" "$web_dir" "$work" "$url" "$@"
    wait_until "$BROWSER_START_S" test -s "$work/report.log" && break
    if [ "$start" -ge "$BROWSER_STARTS" ]; then
      fail "the browser asked for nothing in $BROWSER_START_S s, $start times" \
        "$(grep -v dbus "$work/browser.err" | tail -n 20)"
      finish
    fi
    echo "the browser asked for nothing in $BROWSER_START_S s; starting it again"
    stop_browser "$page_profile"
  done
  # A whole update takes about 10 s here; the slowest scenario waits 7 s more for the module.
  if ! wait_until 120 test -s "$work/report"; then
    fail "no report from the page" "$(printf 'served:\n%s\nthe browser said:\n%s' \
      "$(cat "$work/report.log")" "$(grep -v dbus "$work/browser.err" | tail -n 20)")"
    finish
  fi
  # Headless Chromium stays open: the test ends it, and the emulator writes its results then.
  stop_page_run
  report=$work/report
  page_dialogue=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["dialogue"], end="")' "$report")
  page_result=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["result"])' "$report")
  page_warning=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["warning"])' "$report")
  page_ms=$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["ms"]))' "$report")
}
