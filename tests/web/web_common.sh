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

# Whether the policy can be granted: Chromium reads managed policies only from
# $KALD12_POLICY_DIR, which the tests cover with a folder of their own in a mount namespace.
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

policy_dir=
emulator_pid=
page_work=

# Grants pages of http://127.0.0.1:PORT the module (ids in decimal, as the policy wants them),
# in WORK/policies: the browser sees that folder in place of $KALD12_POLICY_DIR, in a mount
# namespace of its own (start_browser), so that no other test's grant, nor the machine's, is
# the one it reads, and the machine's folder is never written.
grant_module() {
  local port=$1 work=$2
  policy_dir=$work/policies
  mkdir -p "$policy_dir" "$KALD12_POLICY_DIR" # the machine's folder: only where it is mounted
  printf '{"WebUsbAllowDevicesForUrls": [{"devices": [{"vendor_id": %d, "product_id": %d}], "urls": ["http://127.0.0.1:%d"]}]}\n' \
    0x04D8 0x3101 "$port" >"$policy_dir/kald12-update-web-test.json"
}

# Every process of the run carries KALD12_WEB_RUN=WORK in its environment, whatever it did with
# its process group or session (Chromium's crash handlers start sessions of their own, and a
# child may hang with every signal blocked but SIGKILL): the sweep finds them all by it.
run_processes() {
  grep -lzxF -- "KALD12_WEB_RUN=$1" /proc/[0-9]*/environ 2>/dev/null |
    sed 's|^/proc/||; s|/environ$||' | grep -vx "$$"
  return 0
}

# Whether the run that WORK marks still has the process PID.
run_holds() {
  run_processes "$1" | grep -qx "$2"
}

# Ends the emulator, and so the browser it runs, which lets the emulator write its results; then
# everything else of the run that WORK marks: asked to end, and after a while killed. A process
# that has ended shows no environment, and so counts as gone.
stop_browser() {
  local work=$1 signal
  local -a left
  if [ -n "$emulator_pid" ]; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait_until 10 not run_holds "$work" "$emulator_pid" || true
  fi
  for signal in TERM KILL; do
    mapfile -t left < <(run_processes "$work")
    [ ${#left[@]} -eq 0 ] && break
    kill "-$signal" "${left[@]}" 2>/dev/null || true
    wait_until 5 test -z "$(run_processes "$work")" && break
  done
  [ -z "$emulator_pid" ] || wait "$emulator_pid" 2>/dev/null || true
  emulator_pid=''
}

# Ends the browser and with it the page's server.
stop_page_run() {
  [ -z "$page_work" ] || stop_browser "$page_work"
  page_work=''
}

# A browser under the emulator that has asked for nothing this long after its start will not.
BROWSER_START_S=10
BROWSER_STARTS=5

# start_browser EMULATOR WEB_DIR WORK URL [EMULATOR_OPTION...]: the emulator with the options,
# and under it the server of WEB_DIR and the browser (page_in_testbed.sh), in a session of their
# own, marked with WORK, where the grant of WORK's policy folder stands in for the machine's; the
# flash and the request log land in WORK.
start_browser() {
  local emulator=$1 web_dir=$2 work=$3 url=$4
  shift 4
  rm -rf "$work/profile" "$work/flash" "$work/requests"
  # shellcheck disable=SC2016 # the inner shell's own arguments
  KALD12_WEB_RUN=$work TMPDIR=$work/tmp setsid unshare --mount --propagation private -- \
    bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' policies "$policy_dir" \
    "$KALD12_POLICY_DIR" "$emulator" "$@" --flash-out "$work/flash" \
    --request-log "$work/requests" -- \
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
  grant_module "$KALD12_PAGE_PORT" "$work"
  page_work=$work
  chromium_flags "$work/profile"
  mkdir -p "$work/tmp"
  # The page's own query goes whole into the harness's "page": its ? and its & escaped.
  page=${page//\?/%3F}
  url="http://127.0.0.1:$KALD12_PAGE_PORT/harness.html?answer=$answer&page=${page//&/%26}"
  for ((start = 1; ; start++)); do
    start_browser "$emulator" "$web_dir" "$work" "$url" "$@"
    wait_until "$BROWSER_START_S" test -s "$work/report.log" && break
    if [ "$start" -ge "$BROWSER_STARTS" ]; then
      fail "the browser asked for nothing in $BROWSER_START_S s, $start times" \
        "$(grep -v dbus "$work/browser.err" | tail -n 20)"
      finish
    fi
    echo "the browser asked for nothing in $BROWSER_START_S s; starting it again"
    stop_browser "$work"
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
