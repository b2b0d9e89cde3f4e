#!/usr/bin/env python3
"""Cases of the web updater that an operator's hands decide, in headless Chromium under the
emulated modules, driven through the DevTools protocol over a pipe: clicks and key presses as
input events (they carry the user activation that the chooser and the question before leaving
need), more than one module, a second tab, a reload.

Usage: page_cases.py CASE KALD12_EMU WEB_DIR FIRMWARE_DIR

Each case prints one line per check ("ok: WHAT" or "FAILED: WHAT" and what was seen) and exits
1 when one failed, 77 when it cannot run here (no Chromium, not root, no page). Module A is the
module that the operator updates; module B is another one. The browser grants the page every
module by the managed policy, in a policy folder of the case's own that a mount namespace puts
in place of the machine's. The page's server runs with the browser under the emulator, in the
testbed's own network namespace (page_in_testbed.sh). Every process of a case carries
KALD12_WEB_RUN in its environment, and the case ends them all by it.

A browser's chooser cannot be answered headless: the DevTools domain DeviceAccess, which answers
Web Bluetooth's, sends no deviceRequestPrompted for WebUSB's requestDevice in this Chromium. The
cases see the chooser open (the page's data-chooser, while requestDevice is pending) and check
that nothing was written meanwhile.
"""
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
POLICY_DIR = "/etc/chromium/policies/managed"
# The page server's port in the testbed's own network namespace (web_common.sh's
# KALD12_PAGE_PORT): nothing else listens there, and no server outside the testbed is reachable.
PAGE_PORT = 8080
BLOCK = 4096
FLASH_SIZE = 40 * BLOCK
checks_failed = 0


def check(what, held, seen=""):
    global checks_failed
    if held:
        print(f"ok: {what}")
        return True
    checks_failed += 1
    print(f"FAILED: {what}")
    for line in str(seen).splitlines():
        print(f"    {line}")
    return False


class DevTools:
    """The DevTools protocol over Chromium's pipe: JSON messages ended by a NUL byte."""

    def __init__(self, to_browser, from_browser):
        self.to_browser, self.from_browser = to_browser, from_browser
        self.next_id, self.buffer, self.events = 0, b"", []

    def _read(self, timeout):
        if not select.select([self.from_browser], [], [], max(timeout, 0))[0]:
            return False
        chunk = os.read(self.from_browser, 1 << 20)
        if not chunk:
            raise EOFError("the browser closed its pipe")
        self.buffer += chunk
        while b"\0" in self.buffer:
            raw, self.buffer = self.buffer.split(b"\0", 1)
            self.events.append(json.loads(raw))
        return True

    def send(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def reply(self, number, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            for index, message in enumerate(self.events):
                if message.get("id") == number:
                    del self.events[index]
                    if "error" in message:
                        raise RuntimeError(message["error"])
                    return message["result"]
            if not self._read(deadline - time.monotonic()) and time.monotonic() > deadline:
                raise TimeoutError(f"no reply to message {number}")

    def call(self, method, session=None, timeout=30, **params):
        return self.reply(self.send(method, session, **params), timeout)

    def event(self, name, timeout):
        """The first event NAME, waited for up to timeout seconds; None when none came."""
        deadline = time.monotonic() + timeout
        while True:
            for index, message in enumerate(self.events):
                if message.get("method") == name:
                    del self.events[index]
                    return message["params"]
            if not self._read(deadline - time.monotonic()) and time.monotonic() > deadline:
                return None


class Tab:
    """One page of the browser, attached."""

    def __init__(self, devtools, target):
        self.devtools = devtools
        self.session = devtools.call("Target.attachToTarget", targetId=target,
                                     flatten=True)["sessionId"]
        self.call("Page.enable")
        self.call("Runtime.enable")

    def call(self, method, **params):
        return self.devtools.call(method, self.session, **params)

    def value(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True)
        return result["result"].get("value")

    def state(self):
        return self.value("""(() => { const d = document.getElementById('dialogue');
          const b = document.getElementById('answer');
          return d ? {state: d.dataset.state, result: d.dataset.result || '',
                      chooser: d.dataset.chooser || '', dialogue: d.textContent,
                      button: b.disabled ? '' : b.textContent,
                      status: document.getElementById('status').textContent} : null; })()""")

    def wait(self, condition, seconds, step=0.05):
        deadline = time.monotonic() + seconds
        while True:
            state = self.state()
            if state and condition(state):
                return state
            if time.monotonic() > deadline:
                return None
            time.sleep(step)

    def click(self, element_id):
        """A press of the mouse on the element: an input event, with the user's activation."""
        box = self.value(f"""(() => {{ const r = document.getElementById('{element_id}')
          .getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; }})()""")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                      clickCount=1)

    def enter(self):
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key="Enter", code="Enter",
                      windowsVirtualKeyCode=13, nativeVirtualKeyCode=13)

    def granted(self):
        return self.value("navigator.usb.getDevices().then((d) => d.length)")

    def answer_waits(self, until, seconds, before_enter=None):
        """Presses Enter at each wait until until(state) holds; the last state, or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            state = self.state()
            if state and until(state):
                return state
            if state and state["state"] == "waiting" and state["button"] == "Enter":
                if before_enter:
                    before_enter(state)
                self.enter()
                self.wait(lambda s: s["state"] != "waiting", 5)
            time.sleep(0.05)
        return None


class Run:
    """The emulated modules with the page's server and the browser under them."""

    def __init__(self, emulator, web_dir, work, modules):
        self.work, self.devtools, self.browser = work, None, None
        self.emulator, self.web_dir, self.modules = emulator, web_dir, modules
        self.tabs = []
        os.makedirs(f"{work}/policies")
        self.marker = {"KALD12_WEB_RUN": work}
        self.port = PAGE_PORT
        with open(f"{work}/policies/kald12-update-web-test.json", "w", encoding="ascii") as out:
            json.dump({"WebUsbAllowDevicesForUrls": [{
                "devices": [{"vendor_id": 0x04D8, "product_id": 0x3101}],
                "urls": [f"http://127.0.0.1:{self.port}"]}]}, out)
        os.makedirs(POLICY_DIR, exist_ok=True)  # only the mount point
        os.makedirs(f"{work}/tmp")
        self.start()

    def start(self):
        work, emulator = self.work, self.emulator
        shutil.rmtree(f"{work}/profile", ignore_errors=True)
        arguments = []
        for number, options in enumerate(self.modules, start=1):
            if number > 1:
                arguments.append("--module")
            arguments += options + ["--flash-out", f"{work}/flash{number}",
                                    "--request-log", f"{work}/requests{number}"]
        flags = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-breakpad", "--enable-logging=stderr",
                 "--remote-debugging-pipe", "--window-size=900,640",
                 f"--user-data-dir={work}/profile", "--no-sandbox"]
        to_browser_r, to_browser_w = os.pipe()
        from_browser_r, from_browser_w = os.pipe()

        def browser_pipes():
            reading, writing = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self.browser = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
             'mount --bind "$1" "$2" && shift 2 && exec "$@"', "policies",
             f"{work}/policies", POLICY_DIR, emulator, *arguments, "--",
             "bash", f"{HERE}/page_in_testbed.sh", self.web_dir, work, str(self.port),
             shutil.which("chromium"), *flags, "about:blank"],
            preexec_fn=browser_pipes, close_fds=False, start_new_session=True,
            stdout=open(f"{work}/browser.out", "w"), stderr=open(f"{work}/browser.err", "w"),
            env={**os.environ, **self.marker, "TMPDIR": f"{work}/tmp"})
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.devtools = DevTools(to_browser_w, from_browser_r)

    # Under umockdev's preload a browser now and then never gets as far as loading a page
    # (tests/web/web_common.sh): it is ended and started again, the modules with it.
    BROWSER_STARTS = 5

    def open(self, page):
        """The page in a tab: the browser's first, then new ones."""
        url = f"http://127.0.0.1:{self.port}/{page}"
        for start in range(1, self.BROWSER_STARTS + 1):
            try:
                if not self.tabs:
                    target = next(t for t in self.devtools.call("Target.getTargets", timeout=10)
                                  ["targetInfos"] if t["type"] == "page")["targetId"]
                else:
                    target = self.devtools.call("Target.createTarget",
                                                url="about:blank")["targetId"]
                tab = Tab(self.devtools, target)
                tab.devtools.call("Page.navigate", tab.session, timeout=10, url=url)
                if tab.wait(lambda s: s["state"] in ("idle", "ended"), 20):
                    self.tabs.append(tab)
                    return tab
            except (TimeoutError, RuntimeError, EOFError):
                pass
            if self.browser.poll() is not None:
                with open(f"{self.work}/browser.err", encoding="utf-8", errors="replace") as err:
                    said = err.read().strip().splitlines()[-1:]
                raise RuntimeError(f"the emulator ended at once: {' '.join(said)}")
            if self.tabs or start == self.BROWSER_STARTS:
                break
            print(f"the browser did not load the page (start {start}); starting it again")
            self.stop()
            self.start()
        raise RuntimeError(f"the page did not load: {url}")

    def processes(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as environ:
                    if f"KALD12_WEB_RUN={self.work}".encode() in environ.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                pass
        return [pid for pid in found if pid != os.getpid()]

    def stop(self):
        """Ends the browser (the emulator then writes its results) and every process left."""
        try:
            self.devtools.call("Browser.close", timeout=10)
        except (OSError, RuntimeError, TimeoutError, EOFError):
            pass
        try:
            self.browser.wait(20)
        except subprocess.TimeoutExpired:
            self.browser.terminate()
        for sweep in (signal.SIGTERM, signal.SIGKILL):
            left = self.processes()
            for pid in left:
                try:
                    os.kill(pid, sweep)
                except OSError:
                    pass
            deadline = time.monotonic() + 5
            while self.processes() and time.monotonic() < deadline:
                time.sleep(0.05)
        self.browser.wait()

    def requests(self, number):
        try:
            with open(f"{self.work}/requests{number}", encoding="ascii") as log:
                return [line.split(" ", 1)[1].strip() for line in log if line.strip()]
        except FileNotFoundError:
            return []


def flash_is(run, number, expected, firmware):
    """Whether module NUMBER's flash is "erased" or holds the image expected ("1.1") whole."""
    data = open(f"{run.work}/flash{number}", "rb").read()
    if len(data) != FLASH_SIZE:
        return False
    if expected == "erased":
        return data == b"\xff" * FLASH_SIZE
    return data == open(f"{firmware}/image_hw_{expected.replace('.', '_')}.bin", "rb").read()


def expected_dialogue(name):
    with open(f"{HERE}/../e2e/expected/{name}.out", encoding="utf-8") as out:
        lines = out.read().splitlines(keepends=True)
    return "".join(["Found KALD12 (WebUSB)\n" if line.startswith("Found KALD12 (") else line
                    for line in lines])


FIRST_LINES = ("Found KALD12 (WebUSB)\nVersion: frm:1.3, io:1.0 hw:1.1\n"
               "Device is not in frmloader mode! Hold the display touched and press Enter\n")
A_SENT_INTO_LOADER = ["operative version 0 2", "operative reset 0 2"]


def ended(state):
    return state["state"] == "ended"


def chooser_open(state):
    return state["chooser"] == "open"


# Two modules granted at Connect: the chooser, and nothing written. B is operative 1.2, listed
# before A or after it (the emulator's order; Chromium's own order of its devices varies).
def two_at_connect(run_case, b_first):
    a, b = ["--hw", "1.1"], ["--hw", "1.2"]
    modules = [b, a] if b_first else [a, b]
    names = ("B", "A") if b_first else ("A", "B")
    run = run_case(modules)
    tab = run.open("index.html")
    check("the page is granted both modules", tab.granted() == 2, tab.granted())
    tab.click("answer")
    state = tab.answer_waits(lambda s: chooser_open(s) or ended(s), 30)
    check("after Connect the page has the browser's chooser open, for the operator to choose",
          state and chooser_open(state), state)
    time.sleep(2)
    state = tab.state()
    check("the run goes no further while the chooser is open", not ended(state), state)
    check("the dialogue says nothing yet", state["dialogue"] == "", state["dialogue"])
    run.stop()
    for number, name in enumerate(names, start=1):
        check(f"module {name} received no request", run.requests(number) == [],
              run.requests(number)[-3:])
        check(f"module {name}'s flash is erased", flash_is(run, number, "erased", FIRMWARE))


def one_more_module(run_case, b_options, before_enter=None, click_choose=False,
                    a_options=("--hw", "1.1")):
    """A alone at Connect and sent into its loader; B plugged in as b_options say. The run must
    stop at the operator's choice: by itself at the program's deadline (Failed to connect. Error:
    -4), or not while the operator has the chooser open."""
    run = run_case([list(a_options), b_options])
    tab = run.open("index.html")
    tab.click("answer")
    state = tab.answer_waits(lambda s: s["state"] == "choose" and not s["status"].startswith(
        "The module restarted") or ended(s), 40, before_enter)
    check("after the reset the page asks the operator to choose, as another module was seen",
          state and state["state"] == "choose" and "Another module" in state["status"], state)
    if click_choose:
        tab.click("answer")
        state = tab.wait(chooser_open, 5)
        check("one click opens the chooser", state is not None, tab.state())
        time.sleep(12)  # past the program's 10 s
        state = tab.state()
        check("the run waits on the chooser open past the program's deadline",
              chooser_open(state) and not ended(state), state)
        expected = FIRST_LINES
    else:
        state = tab.wait(ended, 15)
        check("without a choice the run ends at the program's deadline, stopped",
              state and state["result"] == "stopped", state or tab.state())
        expected = FIRST_LINES + "Failed to connect. Error: -4\n"
    dialogue = (state or tab.state())["dialogue"]
    check("the dialogue is the program's up to the choice", dialogue == expected, dialogue)
    run.stop()
    check("module A received its version request and the reset, nothing more",
          run.requests(1) == A_SENT_INTO_LOADER, run.requests(1)[-3:])
    check("module B received no request", run.requests(2) == [], run.requests(2)[-3:])
    for number, name in ((1, "A"), (2, "B")):
        check(f"module {name}'s flash is erased", flash_is(run, number, "erased", FIRMWARE))


def waits_for_granted(tab, counts):
    """Before the first Enter: waits until the page has been granted each count in turn."""
    def wait(state):
        for count in counts:
            deadline = time.monotonic() + 20
            while tab.granted() != count and time.monotonic() < deadline:
                time.sleep(0.05)
            check(f"the browser shows the page {count} module(s) at the prompt",
                  tab.granted() == count)
        counts.clear()
    return wait


def remembered_revision(run_case, reload):
    run = run_case([["--fault", "timeout@704"]])  # as interrupted_update, once
    tab = run.open("index.html")
    tab.click("answer")
    state = tab.answer_waits(ended, 60)
    check("the first run ends stopped in block 10, as the program's",
          state and state["dialogue"] == expected_dialogue("interrupted_update"), state)
    if reload:
        tab.call("Page.reload")
        time.sleep(0.5)
        tab.wait(lambda s: s["state"] == "idle", 20)
    chosen = tab.value("(() => { const s = document.getElementById('revision');"
                       " return s.value + ' ' + s.options[s.selectedIndex].textContent; })()")
    check("the page's list shows the revision that the module reported, chosen",
          chosen == "257 1.1 (hw 257): reported by the module", chosen)
    tab.click("answer")
    state = tab.answer_waits(ended, 60)
    check("the next run writes the module left in its loader with it",
          state and state["result"] == "written"
          and state["dialogue"] == expected_dialogue("recovered_with_hw_257"), state)
    run.stop()
    check("the module's flash holds image 1.1", flash_is(run, 1, "1.1", FIRMWARE))


def points_to_list(run_case):
    run = run_case([["--start", "loader"]])
    tab = run.open("index.html")
    tab.click("answer")
    state = tab.answer_waits(ended, 30)
    check("the dialogue is the program's", state and
          state["dialogue"] == expected_dialogue("loader_without_hw"), state)
    advice = tab.value("(() => { const a = document.getElementById('advice');"
                       " return a && !a.hidden ? a.textContent : ''; })()")
    check("below the dialogue the page points to its list of revisions",
          "list" in advice and "revision" in advice, advice)
    run.stop()


def two_tabs(run_case):
    run = run_case([["--hw", "1.1"]])
    first = run.open("index.html")
    first.click("answer")
    first.answer_waits(lambda s: "frmloader" in s["dialogue"] and s["state"] == "running", 30)
    time.sleep(1.5)  # the module is back, in its loader, while the first tab pauses
    second = run.open("index.html?hw=258")
    second.click("answer")
    state = second.answer_waits(ended, 30)
    check("a second tab started during the first one's pause refuses, with the program's line",
          state and state["result"] == "stopped" and state["dialogue"] ==
          "Found KALD12 (WebUSB)\n"
          "The module at port WebUSB is being updated by another kald12-update\n", state)
    state = first.answer_waits(ended, 60)
    check("the first tab writes the module", state and state["result"] == "written"
          and state["dialogue"] == expected_dialogue("typical_1_1"), state)
    run.stop()
    check("the module received the requests of one update",
          len(run.requests(1)) == 2804, len(run.requests(1)))
    check("its flash holds image 1.1", flash_is(run, 1, "1.1", FIRMWARE))


def leaving_asks(run_case):
    run = run_case([["--hw", "1.1"]])
    tab = run.open("index.html")
    tab.click("answer")
    tab.answer_waits(lambda s: s["dialogue"].count("*") >= 5, 60)
    tab.devtools.send("Page.reload", tab.session)
    dialog = tab.devtools.event("Page.javascriptDialogOpening", 10)
    check("reloading during the write asks first", dialog and dialog["type"] == "beforeunload",
          dialog)
    if dialog:
        tab.call("Page.handleJavaScriptDialog", accept=False)
    state = tab.answer_waits(ended, 60)
    check("staying, the run goes on to the end", state and state["result"] == "written"
          and state["dialogue"] == expected_dialogue("typical_1_1"), state)
    run.stop()
    check("the module's flash holds image 1.1", flash_is(run, 1, "1.1", FIRMWARE))


# The display not held at the first reset: the module comes back in its application, is sent
# into its loader again, and each time it is the only module: the page takes it by itself both
# times (each search counts its own newcomers).
def second_reset(run_case):
    run = run_case([["--hw", "1.1", "--touch", "2"]])
    tab = run.open("index.html")
    tab.click("answer")
    state = tab.answer_waits(ended, 60)
    lines = FIRST_LINES.splitlines(keepends=True)
    expected = "".join(lines + lines[1:]) + "".join(
        expected_dialogue("typical_1_1").splitlines(keepends=True)[3:])
    check("the module is found again after each of its two resets and written",
          state and state["result"] == "written" and state["dialogue"] == expected,
          state or tab.state())
    run.stop()
    check("its flash holds image 1.1", flash_is(run, 1, "1.1", FIRMWARE))


CASES = {
    "second_reset": second_reset,
    "two_at_connect_b_first": lambda r: two_at_connect(r, True),
    "two_at_connect_a_first": lambda r: two_at_connect(r, False),
    # The reviewer's case: B, in its loader, plugged in while A is away for its reset.
    "plugged_during_pause": lambda r: one_more_module(
        r, ["--start", "loader", "--plug-at", "left:1+1000"]),
    "plugged_during_pause_chooser": lambda r: one_more_module(
        r, ["--start", "loader", "--plug-at", "left:1+1000"], click_choose=True),
    # B plugged in at the prompt, before A leaves; B plugged in and out again at the prompt.
    "plugged_before_leaving": lambda r: one_more_module_at_prompt(r, ["--plug-at", "6000"], [2]),
    "seen_and_gone": lambda r: one_more_module_at_prompt(
        r, ["--plug-at", "6000", "--pull-at", "8000"], [2, 1]),
    # A slow to come back, B plugged in meanwhile: both there at the first look.
    "back_together": lambda r: one_more_module(
        r, ["--start", "loader", "--plug-at", "left:1+500"],
        a_options=("--hw", "1.1", "--restart-delay", "2000")),
    "remembered_revision_start_again": lambda r: remembered_revision(r, False),
    "remembered_revision_reload": lambda r: remembered_revision(r, True),
    "points_to_revision_list": points_to_list,
    "two_tabs": two_tabs,
    "leaving_asks": leaving_asks,
}


# The cases that plug a module in, or pull it out, while the run goes on.
LATE_PLUG_CASES = {"plugged_during_pause", "plugged_during_pause_chooser", "plugged_before_leaving",
                   "seen_and_gone", "back_together"}


def one_more_module_at_prompt(run_case, b_options, counts):
    holder = {}

    def before_enter(state):
        holder["wait"](state)

    def run_case_with_tab(modules):
        run = run_case(modules)
        original = run.open

        def open_page(page):
            tab = original(page)
            holder["wait"] = waits_for_granted(tab, list(counts))
            return tab
        run.open = open_page
        return run

    one_more_module(run_case_with_tab, b_options, before_enter=before_enter)


def main():
    global FIRMWARE
    name, emulator, web_dir, FIRMWARE = sys.argv[1:5]
    if name not in CASES:
        sys.exit(f"page_cases.py: no case {name}; cases: {' '.join(CASES)}")
    if not shutil.which("chromium"):
        print("SKIPPED: no chromium (Debian package chromium)")
        sys.exit(77)
    if os.geteuid() != 0:
        print(f"SKIPPED: the browser's grant is a managed policy in {POLICY_DIR}: run as root")
        sys.exit(77)
    if name in LATE_PLUG_CASES and "--plug-at" not in subprocess.run(
            [emulator, "--help"], capture_output=True, text=True, check=False).stdout:
        print("SKIPPED: this kald12-emu cannot plug a module in later (no --plug-at)")
        sys.exit(77)
    if not os.path.exists(f"{web_dir}/kald12-update.wasm"):
        print("SKIPPED: the page is not built (no em++)")
        sys.exit(77)
    work = tempfile.mkdtemp()
    runs = []

    def run_case(modules):
        run = Run(emulator, web_dir, f"{work}/run{len(runs) + 1}", modules)
        runs.append(run)
        return run

    try:
        CASES[name](run_case)
    except (RuntimeError, TimeoutError, EOFError, OSError) as error:
        check("the case ran to its end", False, error)
    finally:
        for run in runs:
            if run.browser and run.browser.poll() is None:
                run.stop()
            left = run.processes()
            check("no process of the run is left", not left, left)
        if checks_failed:
            for run in runs:
                print(f"the browser said ({run.work}/browser.err):")
                os.system(f"grep -v dbus {run.work}/browser.err | tail -n 15")
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks_failed} check(s) failed" if checks_failed else f"{name}: as expected")
    sys.exit(1 if checks_failed else 0)


FIRMWARE = ""
if __name__ == "__main__":
    main()
