// Drives the web updater in its frame as an operator who answers every wait at once: the
// revision chosen in the page's list where revision=N asks for it, the Connect button, then
// each wait by the Enter key (answer=enter, the default) or the button (answer=button). A "choose" offer after the reset is left alone: the browser's grant must
// let the page find the module again by itself. When the run has ended, the dialogue, the
// warning, the result and the run's time go to the server as one report.
'use strict';

const params = new URLSearchParams(location.search);
const frame = document.getElementById('page');
const byButton = params.get('answer') === 'button';
let started = 0;
let answered = 0;

function report(doc, dialogue) {
  const body = JSON.stringify({
    dialogue: dialogue.textContent,
    warning: doc.getElementById('warning').hidden ? '' : doc.getElementById('warning').textContent,
    result: dialogue.dataset.result || '',
    answered,
    ms: performance.now() - started,
  });
  fetch('/report', {method: 'POST', body});
}

function poll() {
  const doc = frame.contentDocument;
  const dialogue = doc && doc.getElementById('dialogue');
  const button = doc && doc.getElementById('answer');
  if (dialogue && button && !button.disabled) {
    const state = dialogue.dataset.state;
    if (state === 'idle') {
      if (params.has('revision')) {
        doc.getElementById('revision').value = params.get('revision');
      }
      started = performance.now();
      button.click();
    } else if (state === 'waiting') {
      answered += 1;
      if (byButton) {
        button.click();
      } else {
        doc.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));
      }
    } else if (state === 'ended') {
      report(doc, dialogue);
      return;
    }
  }
  setTimeout(poll, 10);
}

frame.src = params.get('page') || 'index.html';
frame.addEventListener('load', poll);
