// The page's half of the web updater, put in front of the generated script so that the page
// loads one script. The C++ update calls these through web/edge/*.cpp; every call it waits on
// returns a number as libusb would report it, so the dialogue's error lines stay the program's.
//
// The dialogue's element tells its readers where the run stands, in data-state: "loading",
// "idle" (the Connect button starts a run), "running", "waiting" (one of the three waits: the
// button or the Enter key answers it), "choose" (the module restarted; one click chooses it
// again where the browser does not find it by itself), "ended" (data-result: "written" or
// "stopped"; the button starts another run).

/* exported kald12Page */
var kald12Page = (function () {
  const element = (id) => document.getElementById(id);
  // libusb's codes for what the browser reports.
  const ERROR_IO = -1, ERROR_ACCESS = -3, ERROR_NO_DEVICE = -4, ERROR_TIMEOUT = -7,
    ERROR_OVERFLOW = -8, ERROR_PIPE = -9, ERROR_OTHER = -99;

  let device = null; // the module's device of this run
  let answer = null; // ends the wait that the page is in; null when there is none
  let enterAnswers = false; // whether the Enter key answers it too

  function setState(state) {
    element('dialogue').dataset.state = state;
  }

  // Offers the button (and, where byEnter, the Enter key) for one answer.
  function offer(label, state, hint, byEnter) {
    const button = element('answer');
    button.textContent = label;
    button.disabled = false;
    element('status').textContent = hint;
    setState(state);
    enterAnswers = byEnter;
    return new Promise((resolve) => {
      answer = () => {
        answer = null;
        button.disabled = true;
        element('status').textContent = '';
        setState('running');
        resolve(true);
      };
    });
  }

  // Takes back an offer nobody answered.
  function withdraw() {
    answer = null;
    element('answer').disabled = true;
    element('status').textContent = '';
    setState('running');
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

  function filtersFor(vendorId, productId) {
    return [{vendorId, productId}];
  }

  async function granted(vendorId, productId) {
    const devices = await navigator.usb.getDevices();
    return devices.filter((d) => d.vendorId === vendorId && d.productId === productId);
  }

  async function chooseInBrowser(vendorId, productId) {
    try {
      return await navigator.usb.requestDevice({filters: filtersFor(vendorId, productId)});
    } catch (error) {
      return null; // the operator closed the chooser, or it had nothing to show
    }
  }

  function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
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

    async waitForStart(first) {
      let hint = first ? 'Attach the module, then press the button.'
        : 'The run is over: the button starts another.';
      if (!navigator.usb) {
        hint = 'This browser has no WebUSB: use Chromium, Chrome or Edge.';
      }
      await offer(first ? 'Connect' : 'Start again', first ? 'idle' : 'ended', hint, false);
      element('dialogue').textContent = '';
      delete element('dialogue').dataset.result;
    },

    pause(ms) {
      return sleep(ms);
    },

    async waitForEnter() {
      await offer('Enter', 'waiting', 'Press Enter or the button.', true);
    },

    ended(result) {
      element('dialogue').dataset.result = result;
    },

    async chooseModule(vendorId, productId) {
      if (!navigator.usb) {
        return 0;
      }
      device = (await granted(vendorId, productId))[0] || null;
      if (!device) {
        device = await chooseInBrowser(vendorId, productId);
      }
      return device ? 1 : 0;
    },

    // The module comes back as a new device. Where the browser keeps the permission it shows
    // up in getDevices(); meanwhile, and after lookMs without it, one click opens the chooser.
    async findModuleAgain(vendorId, productId, lookMs, intervalMs) {
      const old = device;
      let chosen = null;
      let lookOver = false;
      const clicked = (async () => {
        while (!chosen) {
          await offer('Choose the module again', 'choose',
            'The module restarted in its loader: choose it once more in the browser.', true);
          const picked = await chooseInBrowser(vendorId, productId);
          if (picked || lookOver) {
            return picked;
          }
        }
        return null;
      })();
      let picked;
      clicked.then((result) => { picked = result; });
      const deadline = performance.now() + lookMs;
      while (!chosen && picked === undefined && performance.now() < deadline) {
        chosen = (await granted(vendorId, productId)).find((d) => d !== old) || null;
        if (!chosen) {
          await Promise.race([sleep(intervalMs), clicked]);
        }
      }
      lookOver = true;
      if (!chosen) {
        chosen = await clicked;
      } else if (picked === undefined) {
        withdraw();
      }
      if (chosen) {
        device = chosen;
      }
      return chosen ? 1 : 0;
    },

    open() {
      return attempt(() => device.open());
    },

    selectConfiguration(value) {
      return attempt(() => device.selectConfiguration(value));
    },

    claimInterface(number) {
      return attempt(() => device.claimInterface(number));
    },

    async close(interfaceNumber) {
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
    async bulkTransfer(endpoint, data, length, actualLength, timeoutMs) {
      const out = (endpoint & 0x80) === 0;
      const module = device;
      let timer;
      const expired = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, null); });
      const transfer = out ? module.transferOut(endpoint, HEAPU8.slice(data, data + length))
        : module.transferIn(endpoint & 0x7f, length);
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

  // Devices the browser has seen leave, for the transfers that it cancelled as they left.
  const departed = new WeakSet();
  const departures = [];
  if (navigator.usb) {
    navigator.usb.addEventListener('disconnect', (event) => {
      departed.add(event.device);
      departures.splice(0).forEach((wake) => wake());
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
      answer();
    }
  });
  element('answer').addEventListener('click', () => {
    if (answer) {
      answer();
    }
  });
  // A page that cannot start (its WebAssembly refused or missing) says so.
  Module['onAbort'] = (what) => {
    element('status').textContent = 'The updater could not start: ' + what;
  };
  // The address can carry the revision, as the command line does: index.html?hw=258.
  const hw = new URLSearchParams(location.search).get('hw');
  if (hw !== null) {
    const select = element('revision');
    if (![...select.options].some((option) => option.value === hw)) {
      select.add(new Option('hw ' + hw, hw));
    }
    select.value = hw;
  }
  return page;
})();
