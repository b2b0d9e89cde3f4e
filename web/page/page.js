// The page's half of the web updater, put in front of the generated script so that the page
// loads one script. The C++ update calls these through web/edge/*.cpp; every call it waits on
// returns a number as libusb would report it, so the dialogue's error lines stay the program's.
// Which module a run serves is not decided here: the script lists the devices that the browser
// grants, and the program's rule, compiled into the page, says which to take or that the
// operator chooses (web/edge/page_module_choice.cpp).
//
// The dialogue's element tells its readers where the run stands, in data-state: "loading",
// "idle" (the Connect button starts a run), "running", "waiting" (one of the three waits: the
// button or the Enter key answers it), "choose" (the module restarted; one click opens the
// chooser, where the browser does not find it by itself or another module was seen), "ended"
// (data-result: "written" or "stopped"; the button starts another run). data-chooser is "open"
// while the browser's chooser is.

/* exported kald12Page */
var kald12Page = (function () {
  const element = (id) => document.getElementById(id);
  // libusb's codes for what the browser reports.
  const ERROR_IO = -1, ERROR_ACCESS = -3, ERROR_NO_DEVICE = -4, ERROR_TIMEOUT = -7,
    ERROR_OVERFLOW = -8, ERROR_PIPE = -9, ERROR_OTHER = -99;
  // Where the page keeps, for its session, the revision that a module reported.
  const LEARNED = 'kald12-update.learned-revision';
  const REPORTED = ': reported by the module';

  let device = null; // the module's device of this run
  let answer = null; // ends the wait that the page is in; null when there is none
  let enterAnswers = false; // whether the Enter key answers it too
  let runUnderWay = false; // from the start of a run to its end
  let releaseLock = null; // gives back the lock of the run that holds it

  function setState(state) {
    element('dialogue').dataset.state = state;
  }

  // Offers the button (and, where byEnter, the Enter key) for one answer: true once answered,
  // false when the offer is taken back.
  function offer(label, state, hint, byEnter) {
    const button = element('answer');
    button.textContent = label;
    button.disabled = false;
    element('status').textContent = hint;
    setState(state);
    enterAnswers = byEnter;
    return new Promise((resolve) => {
      answer = (answered) => {
        answer = null;
        button.disabled = true;
        element('status').textContent = '';
        setState('running');
        resolve(answered);
      };
    });
  }

  // Takes back an offer nobody answered.
  function withdraw() {
    if (answer) {
      answer(false);
    }
  }

  function codeOf(error) {
    if (error && error.name === 'NotFoundError') {
      return ERROR_NO_DEVICE;
    }
    if (error && (error.name === 'SecurityError' || /access denied/i.test(error.message))) {
      return ERROR_ACCESS;
    }
    return ERROR_OTHER;
  }

  // 0 when the device's operation succeeds, otherwise libusb's code for the browser's reason.
  async function attempt(operation) {
    try {
      await operation();
      return 0;
    } catch (error) {
      return codeOf(error);
    }
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // The modules the browser shows the page, from a run's Connect on. Each device object gets a
  // number of its own when first seen: the rule's identity of a candidate.
  let ids = null; // the module's vendor and product
  const identities = new WeakMap();
  let nextIdentity = 1;
  let attached = new Set(); // the granted modules attached now, as the browser last told
  let snapshots = []; // the modules attached at each connect or disconnect since the last look
  let listed = []; // the devices of the last look, in its order

  const isModule = (d) => ids !== null && d.vendorId === ids.vendorId && d.productId === ids.productId;

  function identityOf(d) {
    if (!identities.has(d)) {
      identities.set(d, nextIdentity++);
    }
    return identities.get(d);
  }

  // Writes devices as the edge's records (identity, served) into room records at out.
  function writeRecords(devices, out, room) {
    const count = Math.min(devices.length, room);
    for (let index = 0; index < count; ++index) {
      HEAPU32[(out >> 2) + 2 * index] = identityOf(devices[index]);
      HEAPU32[(out >> 2) + 2 * index + 1] = devices[index] === device ? 1 : 0;
    }
    return count;
  }

  function noteEvent() {
    if (ids !== null) {
      snapshots.push([...attached]);
    }
  }

  async function chooseInBrowser() {
    const dialogue = element('dialogue');
    dialogue.dataset.chooser = 'open';
    try {
      return await navigator.usb.requestDevice({filters: [ids]});
    } catch (error) {
      return null; // the operator closed the chooser, or it had nothing to show
    } finally {
      delete dialogue.dataset.chooser;
    }
  }

  // The offer to choose the module again after its reset: the button, each press of which opens
  // the chooser, until a device is chosen or the search ends.
  let again = null;

  function takeChosen() {
    const picked = again.picked;
    again.over = true;
    again = null;
    withdraw();
    device = picked;
    attached.add(picked);
    return 1;
  }

  const CHOOSE_AGAIN = 'The module restarted in its loader: choose it once more in the browser.';
  const CHOOSE_ANOTHER = 'Another module was attached during the update: choose this one in ' +
    'the browser.';

  // Revisions in the page's list: the value is the text after "hw", whole.
  function selectRevision(value, label) {
    const select = element('revision');
    let option = [...select.options].find((o) => o.value === value);
    if (!option) {
      option = new Option(label, value);
      select.add(option);
    }
    if (label) {
      option.textContent = label;
    }
    select.value = value;
  }

  function revisionName(revision) {
    return (revision >> 8) + '.' + (revision & 0xff) + ' (hw ' + revision + ')';
  }

  const page = {
    print(text) {
      element('dialogue').append(text);
    },

    warning(text) {
      const warning = element('warning');
      warning.textContent = text;
      warning.hidden = false;
      console.warn(text);
    },

    revisionChoice() {
      return element('revision').value;
    },

    // The module's own word, from its application firmware: chosen in the list for the rest of
    // the page's session, in sight, for a module that the next run finds in its loader.
    learnedRevision(revision) {
      const value = String(revision);
      for (const option of element('revision').options) {
        option.textContent = option.textContent.replace(REPORTED, '');
      }
      selectRevision(value, revisionName(revision) + REPORTED);
      try {
        sessionStorage.setItem(LEARNED, JSON.stringify({value, address: addressRevision}));
      } catch (error) {
        // a page without storage forgets at its reload
      }
    },

    pointToRevisionList() {
      const advice = element('advice');
      advice.textContent = 'The module is in its loader: choose its hardware revision in the ' +
        'list above, then press the button.';
      advice.hidden = false;
    },

    async lockModule() {
      if (!navigator.locks) {
        return 1;
      }
      return new Promise((resolve) => {
        navigator.locks.request('kald12-update', {ifAvailable: true}, (lock) => {
          if (!lock) {
            resolve(0);
            return undefined;
          }
          resolve(1);
          return new Promise((release) => { releaseLock = release; });
        });
      });
    },

    async waitForStart(first) {
      let hint = first ? 'Attach the module, then press the button.'
        : 'The run is over: the button starts another.';
      if (!navigator.usb) {
        hint = 'This browser has no WebUSB: use Chromium, Chrome or Edge.';
      }
      await offer(first ? 'Connect' : 'Start again', first ? 'idle' : 'ended', hint, false);
      runUnderWay = true;
      element('dialogue').textContent = '';
      element('advice').hidden = true;
      delete element('dialogue').dataset.result;
    },

    pause(ms) {
      return sleep(ms);
    },

    async waitForEnter() {
      await offer('Enter', 'waiting', 'Press Enter or the button.', true);
    },

    ended(result) {
      ids = null;
      snapshots = [];
      runUnderWay = false;
      if (releaseLock) {
        releaseLock();
        releaseLock = null;
      }
      element('dialogue').dataset.result = result;
    },

    // From Connect on, every connect and disconnect of a module is kept for the rule.
    watchModules(vendorId, productId) {
      ids = {vendorId, productId};
      device = null;
      snapshots = [];
      attached = new Set();
    },

    async listModules(out, room) {
      if (!navigator.usb) {
        return 0;
      }
      listed = (await navigator.usb.getDevices()).filter(isModule);
      attached = new Set(listed);
      return writeRecords(listed, out, room);
    },

    // One moment that the browser's events showed, oldest first; -1 when none is left.
    takeSnapshot(out, room) {
      const seen = snapshots.shift();
      return seen ? writeRecords(seen, out, room) : -1;
    },

    serveListed(index) {
      device = listed[index];
    },

    // At Connect, the rule found no single module: the operator chooses (the Connect button's
    // press lets the page open the chooser).
    async chooseAtConnect() {
      if (!navigator.usb) {
        return 0;
      }
      element('status').textContent = 'Choose the module in the browser.';
      device = await chooseInBrowser();
      element('status').textContent = '';
      if (device) {
        attached.add(device);
      }
      return device ? 1 : 0;
    },

    // After the reset: the offer of one click to choose the module, from the search's start;
    // where another module was seen, the only way on.
    offerChoice(another) {
      const hint = another ? CHOOSE_ANOTHER : CHOOSE_AGAIN;
      if (again) {
        if (!again.open) {
          element('status').textContent = hint;
        }
        again.hint = hint;
        return;
      }
      const current = {picked: null, open: false, over: false, hint, wake: []};
      again = current;
      (async () => {
        while (!current.over && !current.picked) {
          if (!(await offer('Choose the module again', 'choose', current.hint, true))) {
            return;
          }
          current.open = true;
          const picked = await chooseInBrowser();
          current.open = false;
          current.picked = picked;
          current.wake.splice(0).forEach((wake) => wake());
        }
      })();
    },

    // Waits up to ms for the operator's choice: 1 once a module is chosen, else 0.
    async waitForChoice(ms) {
      if (!again.picked) {
        await Promise.race([sleep(ms), new Promise((wake) => again.wake.push(wake))]);
      }
      return again.picked ? takeChosen() : 0;
    },

    // The search is over: a chooser the operator has open is waited for. 1 when they chose.
    async endChoice() {
      if (again.open && !again.picked) {
        await new Promise((wake) => again.wake.push(wake));
      }
      if (again.picked) {
        return takeChosen();
      }
      again.over = true;
      again = null;
      withdraw();
      return 0;
    },

    open() {
      pendingRead = null;
      return attempt(() => device.open());
    },

    selectConfiguration(value) {
      return attempt(() => device.selectConfiguration(value));
    },

    claimInterface(number) {
      return attempt(() => device.claimInterface(number));
    },

    async close(interfaceNumber) {
      pendingRead = null;
      try {
        if (interfaceNumber >= 0) {
          await device.releaseInterface(interfaceNumber);
        }
      } catch (error) {
        // as the program: the release's result is not looked at
      }
      try {
        await device.close();
      } catch (error) {
        // the module may be gone already
      }
    },

    // One bulk transfer with libusb's meaning: WebUSB has no time-out of its own, so a timer
    // gives up on the transfer after timeoutMs; closing the device ends the transfer then.
    // A request that expects a reply (replyEndpoint is not 0) has the reply's read armed with
    // it, so that the read is waiting when the reply comes rather than one round trip of the
    // browser later; the read after the request then takes that transfer, and its time-out
    // starts as libusb's does, with the read.
    async bulkTransfer(endpoint, data, length, actualLength, timeoutMs, replyEndpoint,
      replyLength) {
      const out = (endpoint & 0x80) === 0;
      const module = device;
      let transfer;
      if (out) {
        if (replyEndpoint !== 0) {
          const read = module.transferIn(replyEndpoint & 0x7f, replyLength);
          read.catch(() => {});
          pendingRead = {endpoint: replyEndpoint, length: replyLength, transfer: read};
        }
        transfer = module.transferOut(endpoint, HEAPU8.slice(data, data + length));
      } else if (pendingRead && pendingRead.endpoint === endpoint &&
        pendingRead.length === length) {
        transfer = pendingRead.transfer;
        pendingRead = null;
      } else {
        transfer = module.transferIn(endpoint & 0x7f, length);
      }
      let timer;
      const expired = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, null); });
      transfer.catch(() => {});
      let result;
      try {
        result = await Promise.race([transfer, expired]);
      } catch (error) {
        return await failedTransfer(module, error, out, length, actualLength, timeoutMs);
      } finally {
        clearTimeout(timer);
      }
      if (result === null) {
        return ERROR_TIMEOUT;
      }
      if (result.status === 'stall') {
        return ERROR_PIPE;
      }
      if (result.status === 'babble') {
        return ERROR_OVERFLOW;
      }
      let moved = result.bytesWritten;
      if (result.data) {
        moved = result.data.byteLength;
        HEAPU8.set(new Uint8Array(result.data.buffer, result.data.byteOffset, moved), data);
      }
      HEAP32[actualLength >> 2] = moved;
      return 0;
    },
  };

  // The reply's read armed with the last request, until the read after it takes it.
  let pendingRead = null;

  // Devices the browser has seen leave, for the transfers that it cancelled as they left.
  const departed = new WeakSet();
  const departures = [];
  if (navigator.usb) {
    navigator.usb.addEventListener('connect', (event) => {
      if (isModule(event.device)) {
        attached.add(event.device);
        noteEvent();
      }
    });
    navigator.usb.addEventListener('disconnect', (event) => {
      departed.add(event.device);
      departures.splice(0).forEach((wake) => wake());
      if (isModule(event.device)) {
        attached.delete(event.device);
        noteEvent();
      }
    });
  }

  async function leaves(module, withinMs) {
    const deadline = performance.now() + withinMs;
    while (!departed.has(module) && performance.now() < deadline) {
      await Promise.race([sleep(deadline - performance.now()),
        new Promise((resolve) => departures.push(resolve))]);
    }
    return departed.has(module);
  }

  // Chromium cancels a transfer whose completion it has not handed on when the device leaves:
  // after a reset that the module took, it leaves the bus at once, and its loader's data-write
  // may be the last request of a module that vanishes. The module had taken such a request
  // (it left only then), so a request cancelled by the module's departure counts as sent, as
  // libusb, which reaps it at once, reports it; a reply cancelled so, and any transfer that
  // failed as the module left, is a module gone. The browser may tell of the departure after
  // the transfer's end, on a busy machine by hundreds of milliseconds: it is waited for as long
  // as a transfer may take.
  async function failedTransfer(module, error, out, length, actualLength, timeoutMs) {
    const name = error && error.name;
    if (name === 'NotFoundError') {
      return ERROR_NO_DEVICE;
    }
    if ((name !== 'AbortError' && name !== 'NetworkError') || !(await leaves(module, timeoutMs))) {
      return ERROR_IO;
    }
    if (!out || name !== 'AbortError') {
      return ERROR_NO_DEVICE;
    }
    HEAP32[actualLength >> 2] = length;
    return 0;
  }

  // The Enter key answers a wait as the button does; the button's own Enter press is taken
  // here too, so that one press answers once.
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && answer && enterAnswers) {
      event.preventDefault();
      answer(true);
    }
  });
  element('answer').addEventListener('click', () => {
    if (answer) {
      answer(true);
    }
  });
  // Leaving the page during a run stops the update where it stands, as a pulled cable does:
  // the browser asks first.
  window.addEventListener('beforeunload', (event) => {
    if (runUnderWay) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
  // A page that cannot start (its WebAssembly refused or missing) says so.
  Module['onAbort'] = (what) => {
    element('status').textContent = 'The updater could not start: ' + what;
  };
  // The address can carry the revision, as the command line does: index.html?hw=258. The text
  // is taken whole, and of several the last, as the program reads its arguments.
  const addressValues = new URLSearchParams(location.search).getAll('hw');
  const addressRevision = addressValues.length ? addressValues[addressValues.length - 1] : null;
  if (addressRevision !== null) {
    const known = [...element('revision').options].some((o) => o.value === addressRevision);
    selectRevision(addressRevision, known ? '' : 'hw ' + addressRevision);
  }
  // A revision that a module reported earlier in this session is chosen again, unless the
  // address has asked for another since.
  try {
    const learned = JSON.parse(sessionStorage.getItem(LEARNED) || 'null');
    if (learned && learned.address === addressRevision) {
      selectRevision(learned.value, revisionName(Number(learned.value)) + REPORTED);
    }
  } catch (error) {
    // nothing remembered
  }
  return page;
})();
