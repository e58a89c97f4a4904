// The page of upman-device view. The server tells of every change through one event stream
// (/api/events): "status" (the device's state), "screen" (a repaint), "frames" (a new frame),
// "debug" (new lines of the debug log). Controls are POST requests that carry the token in a
// header. Every text that comes from the device or a drive is set as text, never as markup.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const $ = (id) => document.getElementById(id);

// --- Controls -----------------------------------------------------------------------------

async function post(path, params) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'X-Upman-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(params || {}),
  });
  try {
    return await response.json();
  } catch (error) {
    return { ok: false, message: 'the server answered ' + response.status };
  }
}

function showResult(answer) {
  const result = $('result');
  result.textContent = answer.message;
  result.classList.toggle('failed', !answer.ok);
}

async function control(button, path, params) {
  button.disabled = true;
  $('result').textContent = '…';
  try {
    showResult(await post(path, params));
  } catch (error) {
    showResult({ ok: false, message: String(error) });
  } finally {
    button.disabled = false;
  }
}

function drivePath() {
  return $('drive-path').value.trim();
}

function showFindings(answer) {
  const findings = $('findings');
  findings.replaceChildren();
  if (answer.report === null) {
    const line = document.createElement('p');
    line.className = 'error';
    line.textContent = 'drive check: ' + (answer.error || 'exit ' + answer.exit);
    findings.append(line);
    return;
  }
  const report = JSON.parse(answer.report);
  const heading = document.createElement('p');
  heading.textContent = 'drive check: ' + report.problems.length + ' problem(s)' +
    (report.pending ? '; pending on this device: ' + (report.pending.join(' ') || 'nothing') : '');
  findings.append(heading);
  if (report.signature) {
    const signature = document.createElement('p');
    signature.id = 'drive-signature';
    const s = report.signature;
    signature.textContent = 'signature: ' + s.state +
      (s.signer ? ', signed by ' + s.signer : '') +
      (s.file ? ' (' + s.reason + ': ' + s.file + ')' : '') +
      (s.required === null ? '' : s.required ? '; this console requires signed drives'
        : '; this console does not require signed drives');
    findings.append(signature);
  }
  const list = (items, make) => {
    const ul = document.createElement('ul');
    for (const item of items) ul.append(make(item));
    findings.append(ul);
  };
  list(report.steps, (step) => {
    const li = document.createElement('li');
    li.textContent = step;
    return li;
  });
  list(report.problems, (problem) => {
    const li = document.createElement('li');
    li.className = problem.severity;
    li.textContent = problem.severity + ': ' + problem.where + ': ' + problem.what;
    return li;
  });
}

async function checkDrive() {
  const button = $('check');
  button.disabled = true;
  $('findings').textContent = 'checking…';
  try {
    const response = await fetch('/api/check', {
      method: 'POST',
      headers: { 'X-Upman-Token': token, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ drive: drivePath() }),
    });
    const answer = await response.json();
    if ('exit' in answer) showFindings(answer);
    else $('findings').textContent = answer.message;
  } catch (error) {
    $('findings').textContent = String(error);
  } finally {
    button.disabled = false;
  }
}

async function loadDrives() {
  const response = await fetch('/api/drives');
  const { drives } = await response.json();
  const select = $('drive-examples');
  for (const drive of drives) {
    const option = document.createElement('option');
    option.value = drive.path;
    option.textContent = drive.name;
    select.append(option);
  }
}

// --- What the device shows ------------------------------------------------------------------

function setText(id, value) {
  $(id).textContent = value === null || value === undefined ? '' : String(value);
}

function showScreen(event) {
  const { stamp, screen } = JSON.parse(event.data);
  // A new query each repaint: the browser loads the new picture, never one from its cache.
  $('screen').src = '/device/screen.png?v=' + encodeURIComponent(stamp);
  let shown = null;
  try {
    shown = screen === null ? null : JSON.parse(screen);
  } catch (error) {
    shown = null;  // a description being written; the next repaint brings it whole
  }
  setText('screen-title', shown && shown.title);
  setText('screen-message', shown && shown.message);
  setText('screen-progress', shown && shown.progress);
  $('screen-message').classList.toggle('error', Boolean(shown && shown.messageIsError));
}

function showStatus(event) {
  const status = JSON.parse(event.data);
  if (status.problem) {
    setText('link', status.problem);
    return;
  }
  setText('link', '');
  setText('device', status.device);
  const state = $('state');
  state.textContent = status.state;
  state.className = 'state ' + status.state;
  setText('state-text', status.state === 'halted'
    ? 'halted on an error (switch the device off and on)' : status.state);
  setText('boots', status.boots);
  setText('drive', status.drive === null ? 'none'
    : status.drive + (status.driveSeen === false ? ' (not seen by the service yet)' : ''));
  setText('pending', status.pending === undefined ? '' : (status.pending.join(' ') || 'nothing'));
  setText('signed-drives', status.requiresSignedDrives
    ? 'required (' + status.trustedCertificates + ' trusted certificate(s))' : 'not required');
  setText('screen-age', status.screenFromEarlierBoot
    ? '(left from an earlier boot; not what the device shows now)' : '');
}

let debugOffset = 0;

function showDebug(event) {
  const { from, to, text } = JSON.parse(event.data);
  if (from !== debugOffset) return;  // a piece already shown
  debugOffset = to;
  const log = $('debug');
  const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.append(text);
  if (atEnd) log.scrollTop = log.scrollHeight;
}

// --- Frames ------------------------------------------------------------------------------------

const frames = [];  // {frame, file, modified, description}, oldest first
let shownFrame = -1;  // index into frames; the newest while the slider is at its end

function describe(entry) {
  try {
    return entry.description === null ? null : JSON.parse(entry.description);
  } catch (error) {
    return null;
  }
}

function showFrame(index) {
  if (frames.length === 0) return;
  shownFrame = Math.max(0, Math.min(index, frames.length - 1));
  const entry = frames[shownFrame];
  $('frame-slider').max = String(frames.length - 1);
  $('frame-slider').value = String(shownFrame);
  $('frame-count').textContent = (shownFrame + 1) + ' / ' + frames.length;
  $('frame-img').src = '/device/frames/' + encodeURIComponent(entry.file);
  const time = new Date(entry.description ? entry.description.time : entry.modified);
  const parts = ['frame ' + entry.frame, time.toLocaleTimeString('en-GB') + '.' +
    String(time.getMilliseconds()).padStart(3, '0')];
  if (entry.description) {
    if (entry.description.boot !== null && entry.description.boot !== undefined) {
      parts.push('boot ' + entry.description.boot);
    }
    parts.push('title: ' + (entry.description.title ?? ''));
    parts.push('message: ' + (entry.description.message ?? ''));
    if (entry.description.progress) parts.push('progress: ' + entry.description.progress);
  }
  $('frame-info').textContent = parts.join('\n');
}

async function loadFrames() {
  // Frames whose description had not been written yet are asked for again.
  let after = frames.length ? frames[frames.length - 1].frame : -1;
  for (let i = Math.max(0, frames.length - 10); i < frames.length; ++i) {
    if (frames[i].description === null) {
      after = frames[i].frame - 1;
      break;
    }
  }
  const response = await fetch('/api/frames?after=' + after);
  const { oldest, frames: more } = await response.json();
  const following = shownFrame < 0 || shownFrame === frames.length - 1;
  // Frames the device no longer keeps go from the timeline too.
  const kept = oldest === null ? -1 : frames.findIndex((known) => known.frame >= oldest);
  const gone = kept < 0 ? frames.length : kept;
  frames.splice(0, gone);
  shownFrame = Math.max(-1, shownFrame - gone);
  for (const entry of more) {
    entry.description = describe(entry);
    const at = frames.findIndex((known) => known.frame === entry.frame);
    if (at >= 0) frames[at] = entry;
    else frames.push(entry);
  }
  frames.sort((a, b) => a.frame - b.frame);
  if (frames.length) showFrame(following ? frames.length - 1 : Math.max(0, shownFrame));
}

// --- The event stream ---------------------------------------------------------------------

function connect() {
  const events = new EventSource('/api/events?debugFrom=' + debugOffset);
  events.addEventListener('open', () => setText('link', ''));
  events.addEventListener('status', showStatus);
  events.addEventListener('screen', showScreen);
  events.addEventListener('debug', showDebug);
  events.addEventListener('debugreset', () => {
    debugOffset = 0;
    $('debug').textContent = '';
  });
  events.addEventListener('frames', () => loadFrames());
  events.addEventListener('error', () => {
    // Reconnect from the offset the page has, not the one it started with.
    events.close();
    setText('link', 'connection lost; trying again');
    setTimeout(connect, 1000);
  });
}

window.addEventListener('DOMContentLoaded', () => {
  $('on').addEventListener('click', () => control($('on'), '/api/on'));
  $('off').addEventListener('click', () => control($('off'), '/api/off'));
  $('insert').addEventListener('click', () =>
    control($('insert'), '/api/insert', { drive: drivePath() }));
  $('remove').addEventListener('click', () => control($('remove'), '/api/remove'));
  $('cut').addEventListener('click', () =>
    control($('cut'), '/api/power-cut', { after: $('cut-after').value }));
  $('check').addEventListener('click', checkDrive);
  $('drive-examples').addEventListener('change', (event) => {
    if (event.target.value) $('drive-path').value = event.target.value;
  });
  // Earlier frames at half their size: enough to tell them apart, beside their texts.
  $('frame-img').addEventListener('load', (event) => {
    event.target.style.width = Math.round(event.target.naturalWidth / 2) + 'px';
    event.target.hidden = false;
  });
  // A picture is shown only once it has loaded: before the device drew anything there is no
  // screen.png, and a broken-image mark would stand where the screen goes.
  $('frame-img').addEventListener('error', (event) => { event.target.hidden = true; });
  $('screen').addEventListener('load', (event) => {
    event.target.hidden = false;
    $('screen-none').hidden = true;
  });
  $('screen').addEventListener('error', (event) => {
    event.target.hidden = true;
    $('screen-none').hidden = false;
  });
  $('frame-prev').addEventListener('click', () => showFrame(shownFrame - 1));
  $('frame-next').addEventListener('click', () => showFrame(shownFrame + 1));
  $('frame-slider').addEventListener('input', (event) => showFrame(Number(event.target.value)));
  document.addEventListener('keydown', (event) => {
    if (event.target.closest('input, select, textarea')) return;
    if (event.key === 'ArrowLeft') showFrame(shownFrame - 1);
    else if (event.key === 'ArrowRight') showFrame(shownFrame + 1);
    else return;
    event.preventDefault();
  });
  loadDrives();
  connect();
});
