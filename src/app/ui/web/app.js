// The transcript page: a recording picked or dropped here becomes a job on
// the server; the page follows its progress and partial segments, then
// shows, plays and offers the result for download. The job's id is in the
// address (#job=...), so a reload or a shared link opens it again.

import { call, send, follow, errorMessage } from './api.js';
import { listJobs, rememberJob, updateJob, forgetJob } from './joblist.js';
import { readResult, colourSlots } from './result.js';
import { drawSentences } from './transcript.js';
import { drawTimeline } from './timeline.js';
import { toJson, toSrt, toText, toVtt } from './exports.js';
import { clock } from './time.js';

const $ = (id) => document.getElementById(id);
const form = $('upload');
const fileInput = $('file');
const drop = $('drop');
const startButton = $('start');
const wordTiming = $('word-timing');
const statusBox = $('status');
const statusText = $('status-text');
const progress = $('progress');
const cancelButton = $('cancel');
const errorBox = $('error');
const resultBox = $('result');
const player = $('player');

let chosen = null;          // the File to send
const localFiles = new Map(); // job id -> File picked in this tab (for the player)
let shown = null;           // { id, result, answerText, baseName, names, slots, list, setTimelineTime }
let following = null;       // { id, abort: AbortController }
let busy = false;

function choose(file) {
  chosen = file || null;
  $('file-name').textContent = chosen ? `${chosen.name} (${formatBytes(chosen.size)})` : '';
  startButton.disabled = busy || !chosen;
}

function formatBytes(n) {
  if (n < 1024) return `${n} bytes`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

const mode = () => form.querySelector('input[name="mode"]:checked').value;

function syncOptions() {
  // Speaker analysis has no words to time; only it takes speaker counts and known speakers.
  wordTiming.disabled = mode() === 'diarize';
  $('speaker-hints').disabled = mode() === 'transcribe';
  $('known-speakers').disabled = mode() === 'transcribe';
}

// The server takes up to this many known speakers.
const MAX_KNOWN_SPEAKERS = 8;
const knownList = $('known-list');

$('add-known').addEventListener('click', () => {
  const row = knownList.firstElementChild.cloneNode(true);
  for (const input of row.querySelectorAll('input')) input.value = '';
  knownList.append(row);
  row.querySelector('input').focus();
  $('add-known').disabled = knownList.children.length >= MAX_KNOWN_SPEAKERS;
});

// The known speakers filled in, as name and clip pairs; a row with only one
// of them is an error (its message), an empty row is left out.
function knownSpeakers() {
  const pairs = [];
  for (const row of knownList.children) {
    const name = row.querySelector('input[name="known_name"]').value.trim();
    const clip = row.querySelector('input[name="known_clip"]').files[0];
    if (name === '' && !clip) continue;
    if (name === '' || !clip) return { error: 'Give each known speaker both a name and a voice clip.' };
    pairs.push([name, clip]);
  }
  return { pairs };
}

fileInput.addEventListener('change', () => choose(fileInput.files[0]));
// The focused drop zone is its file input, which browsers open on Space
// only; Enter opens it too, as it would a button.
fileInput.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  if (typeof fileInput.showPicker === 'function') fileInput.showPicker();
  else fileInput.click();
});
for (const radio of form.querySelectorAll('input[name="mode"]')) radio.addEventListener('change', syncOptions);
syncOptions();

for (const type of ['dragenter', 'dragover']) {
  drop.addEventListener(type, (event) => {
    event.preventDefault();
    drop.classList.add('dragging');
  });
}
for (const type of ['dragleave', 'drop']) drop.addEventListener(type, () => drop.classList.remove('dragging'));
drop.addEventListener('drop', (event) => {
  event.preventDefault();
  const file = event.dataTransfer && event.dataTransfer.files[0];
  if (file) choose(file);
});
// A file dropped next to the zone must not make the browser leave the page.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

function showStatus(text, fraction) {
  statusBox.hidden = false;
  statusText.textContent = text;
  if (fraction === undefined) progress.removeAttribute('value');
  else progress.value = Math.round(fraction * 100);
}

function showError(message) {
  errorBox.hidden = message === null;
  errorBox.textContent = message || '';
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  if (!chosen || busy) return;
  // Asked before anything changes, so that what is on show stays.
  const known = mode() === 'transcribe' ? { pairs: [] } : knownSpeakers();
  if (known.error) {
    showError(known.error);
    return;
  }
  busy = true;
  startButton.disabled = true;
  showError(null);
  // What is on show belongs to the previous recording.
  player.pause();
  resultBox.hidden = true;
  const task = mode();
  const fields = [['file', chosen, chosen.name], ['task', task]];
  if (task !== 'diarize' && wordTiming.checked) fields.push(['word_timestamps', 'true']);
  if (task !== 'transcribe') {
    for (const name of ['num_speakers', 'min_speakers', 'max_speakers']) {
      const value = form.elements[name].value.trim();
      if (value !== '') fields.push([name, value]);
    }
    for (const [name, clip] of known.pairs) {
      fields.push(['known_speaker_names[]', name]);
      fields.push(['known_speaker_references[]', clip, clip.name]);
    }
  }
  const file = chosen;
  showStatus('Uploading 0 %', 0);
  try {
    const answer = await send('/v1/jobs', fields, (f) => showStatus(`Uploading ${Math.round(f * 100)} %`, f));
    if (answer.status !== 202) {
      statusBox.hidden = true;
      showError(errorMessage(answer));
      return;
    }
    const job = JSON.parse(answer.body);
    localFiles.set(job.id, file);
    rememberJob({ id: job.id, name: file.name, task, created: job.created_at, status: job.status });
    location.hash = `job=${job.id}`;  // opens it (hashchange)
  } catch (error) {
    statusBox.hidden = true;
    showError(error.message);
  } finally {
    busy = false;
    startButton.disabled = !chosen;
  }
});

// ---- one job: progress, partial segments, result ----

const STAGES = { queued: 'Waiting in the queue', preparing: 'Preparing the audio', transcribing: 'Transcribing',
  diarizing: 'Finding speakers', merging: 'Putting it together', done: 'Done' };

function jobIdFromAddress() {
  const m = /^#job=([A-Za-z0-9_-]{1,64})$/.exec(location.hash);
  return m ? m[1] : null;
}

window.addEventListener('hashchange', () => openJob(jobIdFromAddress()));

async function openJob(id) {
  if (following) following.abort.abort();
  following = null;
  cancelButton.hidden = true;
  if (!id) return;
  showError(null);
  player.pause();
  resultBox.hidden = true;
  const abort = new AbortController();
  following = { id, abort };
  cancelButton.hidden = false;
  const partial = [];
  let began = null;  // { time, fraction } when the first progress arrived
  let task = null;
  let words = false;
  showStatus('Opening the job…');
  const onProgress = (p) => {
    const fraction = Math.max(0, Math.min(1, p.fraction || 0));
    const now = performance.now();
    if (!began && fraction > 0) began = { time: now, fraction };
    let left = '';
    if (began && fraction > began.fraction && fraction < 1) {
      const rate = (fraction - began.fraction) / (now - began.time);
      left = `, about ${clock((1 - fraction) / rate / 1000).replace(/\.\d$/, '')} left`;
    }
    const chunks = p.chunks_total > 1 ? ` (part ${p.chunks_done} of ${p.chunks_total})` : '';
    showStatus(`${STAGES[p.stage] || p.stage} ${Math.round(fraction * 100)} %${chunks}${left}`, fraction);
  };
  try {
    await follow(`/v1/jobs/${id}/events`, (name, data) => {
      if (following?.id !== id) return;
      if (name === 'state') {
        task = data.task;
        updateJob(id, { status: data.status });
        onProgress(data.progress);
      } else if (name === 'progress') {
        onProgress(data.progress || data);
      } else if (name === 'segment') {
        // Without word timing the one "word" is the whole sentence.
        if (Array.isArray(data.words) && (data.words.length > 1 || (data.words[0] && data.words[0].word !== data.text))) words = true;
        partial.push(data);
        showPartial(id, partial, task);
      } else if (name === 'succeeded' || name === 'failed' || name === 'canceled') {
        task = data.task || task;
        updateJob(id, { status: name });
        if (name === 'failed') showError((data.error && data.error.message) || 'The job failed.');
        if (name === 'canceled') showError('The job was canceled.');
      }
    }, abort.signal);
  } catch (error) {
    if (abort.signal.aborted) return;
    statusBox.hidden = true;
    cancelButton.hidden = true;
    if (error.status === 404) {
      forgetJob(id);
      drawJobs();
      showError('This job no longer exists on the server.');
    } else {
      showError(error.message);
    }
    return;
  }
  if (following?.id !== id) return;
  cancelButton.hidden = true;
  drawJobs();
  const record = await (await call(`/v1/jobs/${id}`)).json();
  if (record.status !== 'succeeded') {
    statusBox.hidden = true;
    return;
  }
  const answer = await call(`/v1/jobs/${id}/result?format=json`);
  const text = await answer.text();
  const took = (Date.parse(record.finished_at) - Date.parse(record.created_at)) / 1000;
  showStatus(Number.isFinite(took) ? `Done in ${took.toFixed(1)} s` : 'Done', 1);
  const result = readResult(`/${record.task}`, JSON.parse(text), words);
  show(id, result, text, record.file_name);
}

// The segments recognised so far, as the transcript grows.
function showPartial(id, segments, task) {
  const result = readResult('/transcribe', { segments }, false);
  result.partial = true;
  if (!shown || shown.id !== id || !shown.result.partial) {
    show(id, result, '', null, false);
  } else {
    shown.result = result;
    shown.list.dispose();
    shown.list = drawSentences($('sentences'), result, listView());
  }
}

cancelButton.addEventListener('click', async () => {
  if (!following) return;
  const { id, abort } = following;
  abort.abort();
  following = null;
  cancelButton.hidden = true;
  await call(`/v1/jobs/${id}`, { method: 'DELETE' });
  forgetJob(id);
  statusBox.hidden = true;
  showError('The job was canceled and deleted.');
  if (location.hash !== '') history.replaceState(null, '', location.pathname);
  drawJobs();
});

// ---- the jobs this browser started ----

async function drawJobs() {
  const jobs = listJobs();
  $('jobs').hidden = jobs.length === 0;
  $('job-list').replaceChildren(...jobs.map((job) => {
    const item = document.createElement('li');
    item.dataset.id = job.id;
    const name = document.createElement('span');
    name.className = 'job-name';
    name.textContent = `${job.name} — ${job.task}, ${job.status || 'unknown'}`;
    const open = document.createElement('button');
    open.type = 'button';
    open.textContent = 'Open';
    open.setAttribute('aria-label', `Open ${job.name}`);
    open.addEventListener('click', () => {
      if (location.hash === `#job=${job.id}`) openJob(job.id);
      else location.hash = `job=${job.id}`;
    });
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.textContent = 'Delete';
    remove.setAttribute('aria-label', `Delete ${job.name}`);
    remove.addEventListener('click', async () => {
      if (following?.id === job.id) cancelButton.click();
      else await call(`/v1/jobs/${job.id}`, { method: 'DELETE' });
      forgetJob(job.id);
      drawJobs();
    });
    item.append(name, ' ', open, ' ', remove);
    return item;
  }));
}

// ---- the result ----

function listView() {
  return { names: shown.names, slots: shown.slots, onSeek: seek, onRename: rename };
}

function show(id, result, answerText, fileName, focus = true) {
  const names = shown && shown.id === id ? shown.names : new Map();
  const file = localFiles.get(id);
  if (shown && shown.url) URL.revokeObjectURL(shown.url);
  const url = file ? URL.createObjectURL(file) : null;
  if (url) player.src = url;
  else player.removeAttribute('src');
  player.hidden = !url;
  if (shown && shown.list) shown.list.dispose();
  const baseName = (fileName || (file && file.name) || 'recording').replace(/\.[^.]*$/, '') || 'recording';
  shown = { id, url, result, answerText, baseName, names, slots: colourSlots(result.speakers), setTimelineTime: () => {} };
  shown.list = drawSentences($('sentences'), result, listView());
  drawSpeakers();
  drawTimelineBox();
  $('search').value = '';
  $('search-count').textContent = '';
  resultBox.hidden = false;
  resultBox.classList.toggle('partial', !!result.partial);
  // Keyboard and screen-reader users go on from the result, not from the top.
  if (focus) $('result-title').focus();
}

function drawSpeakers() {
  const { result, names, slots } = shown;
  $('speakers').replaceChildren(...result.speakers.map((label) => {
    const chip = document.createElement('button');
    chip.type = 'button';
    chip.className = `speaker speaker-c${slots.get(label)}`;
    chip.dataset.speaker = label;
    chip.textContent = names.get(label) || label;
    chip.title = 'Rename this speaker';
    chip.addEventListener('click', () => rename(label));
    return chip;
  }));
}

function drawTimelineBox() {
  const { result, slots, names } = shown;
  const box = $('timeline-box');
  box.hidden = result.turns.length === 0;
  if (box.hidden) return;
  const total = Math.max(result.duration, Number.isFinite(player.duration) ? player.duration : 0) || 1;
  shown.setTimelineTime = drawTimeline($('timeline'), result, total, slots, seek, names);
}
player.addEventListener('loadedmetadata', () => {
  if (shown && player.duration > shown.result.duration) drawTimelineBox();
});

// Renaming in place: the chip becomes a text field; Enter or leaving it keeps
// the name, Escape keeps the old one, an empty name goes back to the label.
function rename(label) {
  const chip = $('speakers').querySelector(`[data-speaker="${CSS.escape(label)}"]`);
  if (!chip) return;
  const input = document.createElement('input');
  input.type = 'text';
  input.className = 'rename';
  input.maxLength = 64;
  input.value = shown.names.get(label) || label;
  input.setAttribute('aria-label', `New name for ${label}`);
  let done = false;
  const finish = (keep) => {
    if (done) return;
    done = true;
    const name = input.value.trim();
    if (keep) {
      if (name === '' || name === label) shown.names.delete(label);
      else shown.names.set(label, name);
    }
    drawSpeakers();
    drawTimelineBox();
    shown.list.redraw();
    $('speakers').querySelector(`[data-speaker="${CSS.escape(label)}"]`)?.focus();
  };
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { event.preventDefault(); finish(true); }
    if (event.key === 'Escape') { event.preventDefault(); finish(false); }
  });
  input.addEventListener('blur', () => finish(true));
  chip.replaceWith(input);
  input.focus();
  input.select();
}

function seek(seconds) {
  if (!player.src) return;
  player.currentTime = seconds;
  tick();
  const started = player.play();
  if (started) started.catch(() => {});  // no audio output: the seek still stands
}

function tick() {
  if (!shown) return;
  shown.list.setTime(player.currentTime, !player.paused);
  shown.setTimelineTime(player.currentTime);
}
player.addEventListener('timeupdate', tick);
player.addEventListener('seeked', tick);

// ---- search ----

$('search').addEventListener('input', () => {
  if (!shown) return;
  const count = shown.list.search($('search').value);
  $('search-count').textContent = $('search').value.trim() === '' ? '' : `${count} found`;
});
function stepSearch(direction) {
  if (!shown) return;
  const match = shown.list.step(direction);
  if (!match) return;
  $('search-count').textContent = `${match.position} of ${match.count}`;
  seek(match.segment.start);
}
$('search-next').addEventListener('click', () => stepSearch(1));
$('search-prev').addEventListener('click', () => stepSearch(-1));
$('search').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  stepSearch(event.shiftKey ? -1 : 1);
});

// ---- downloads ----

const FORMATS = {
  json: { type: 'application/json', build: (s) => toJson(s.answerText, s.names) },
  txt: { type: 'text/plain;charset=utf-8', build: (s) => toText(s.result, s.names) },
  srt: { type: 'application/x-subrip;charset=utf-8', build: (s) => toSrt(s.result, s.names) },
  vtt: { type: 'text/vtt;charset=utf-8', build: (s) => toVtt(s.result, s.names) },
};

document.querySelector('.downloads').addEventListener('click', (event) => {
  const button = event.target.closest('button[data-format]');
  if (!button || !shown || shown.result.partial) return;
  const format = button.dataset.format;
  const { type, build } = FORMATS[format];
  const url = URL.createObjectURL(new Blob([build(shown)], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = `${shown.baseName}.${format}`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
});

// For the page's own performance check: draws a result without a job.
window.orvellaShowResult = (endpoint, answer) => show('local', readResult(endpoint, answer, false), JSON.stringify(answer), 'local');

drawJobs();
openJob(jobIdFromAddress());
