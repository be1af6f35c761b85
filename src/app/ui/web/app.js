// The transcript page: pick or drop a recording, send it to the chosen
// endpoint, then show, play and offer the result for download.

import { upload, errorMessage } from './upload.js';
import { readResult, colourSlots } from './result.js';
import { drawSentences } from './transcript.js';
import { drawTimeline } from './timeline.js';
import { toSrt, toText, toVtt } from './exports.js';

const $ = (id) => document.getElementById(id);
const form = $('upload');
const fileInput = $('file');
const drop = $('drop');
const startButton = $('start');
const wordTiming = $('word-timing');
const statusBox = $('status');
const statusText = $('status-text');
const progress = $('progress');
const errorBox = $('error');
const resultBox = $('result');
const player = $('player');

let chosen = null;       // the File to send
let playing = null;      // { url, result, answerText, baseName, setListTime, setTimelineTime }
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

function mode() {
  return form.querySelector('input[name="mode"]:checked').value;
}

function syncOptions() {
  // Speaker analysis has no words to time.
  wordTiming.disabled = mode() === 'diarize';
  // Only speaker analysis takes speaker hints.
  $('speaker-hints').disabled = mode() === 'transcribe';
}

fileInput.addEventListener('change', () => choose(fileInput.files[0]));
// The focused drop zone is its file input, which browsers open on Space
// only; Enter opens it too, as it would a button.
fileInput.addEventListener('keydown', (event) => {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  fileInput.click();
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
  busy = true;
  startButton.disabled = true;
  showError(null);
  // What is on show belongs to the previous file.
  player.pause();
  resultBox.hidden = true;

  const endpoint = `/${mode()}`;
  const withWords = endpoint !== '/diarize' && wordTiming.checked;
  const fields = [['file', chosen, chosen.name]];
  if (withWords) fields.push(['word_timestamps', 'true']);
  if (endpoint !== '/transcribe') {
    const count = $('num-speakers').value.trim();
    if (count !== '') fields.push(['num_speakers', count]);
    const name = $('known-name').value.trim();
    const clip = $('known-clip').files[0];
    if (name !== '' && clip) {
      fields.push(['known_speaker_names[]', name]);
      fields.push(['known_speaker_references[]', clip, clip.name]);
    }
  }
  const file = chosen;

  let timer = null;
  let began = 0;
  const elapsed = () => ((performance.now() - began) / 1000).toFixed(1);
  showStatus('Uploading 0 %', 0);
  try {
    const answer = await upload(endpoint, fields, {
      onUploadProgress: (f) => showStatus(`Uploading ${Math.round(f * 100)} %`, f),
      onUploaded: () => {
        began = performance.now();
        showStatus('Processing… 0.0 s');
        timer = setInterval(() => showStatus(`Processing… ${elapsed()} s`), 100);
      },
    });
    clearInterval(timer);
    if (answer.status !== 200) {
      statusBox.hidden = true;
      showError(errorMessage(answer));
      return;
    }
    const result = readResult(endpoint, JSON.parse(answer.body), withWords);
    showStatus(began ? `Done in ${elapsed()} s` : 'Done', 1);
    show(result, answer.body, file);
  } catch (error) {
    clearInterval(timer);
    statusBox.hidden = true;
    showError(error.message);
  } finally {
    busy = false;
    startButton.disabled = !chosen;
  }
});

function show(result, answerText, file) {
  if (playing) URL.revokeObjectURL(playing.url);
  const url = URL.createObjectURL(file);
  player.src = url;

  const slots = colourSlots(result.speakers);
  const speakers = $('speakers');
  speakers.replaceChildren(...result.speakers.map((name) => {
    const label = document.createElement('span');
    label.className = `speaker speaker-c${slots.get(name)}`;
    label.textContent = name;
    return label;
  }));

  const setListTime = drawSentences($('sentences'), result, slots, seek);
  let setTimelineTime = () => {};
  const timelineBox = $('timeline-box');
  timelineBox.hidden = result.turns.length === 0;
  if (!timelineBox.hidden) {
    const total = Math.max(result.duration, Number.isFinite(player.duration) ? player.duration : 0) || 1;
    setTimelineTime = drawTimeline($('timeline'), result, total, slots, seek);
  }
  const baseName = file.name.replace(/\.[^.]*$/, '') || 'recording';
  playing = { url, result, answerText, baseName, setListTime, setTimelineTime };
  resultBox.hidden = false;
  // Keyboard and screen-reader users go on from the result, not from the top.
  $('result-title').focus();

  // The axis is drawn to the recording's length once the browser knows it.
  player.onloadedmetadata = () => {
    if (!timelineBox.hidden && player.duration > result.duration) {
      playing.setTimelineTime = drawTimeline($('timeline'), result, player.duration, slots, seek);
    }
  };
}

function seek(seconds) {
  player.currentTime = seconds;
  tick();
  const started = player.play();
  if (started) started.catch(() => {});  // no audio output: the seek still stands
}

function tick() {
  if (!playing) return;
  playing.setListTime(player.currentTime, !player.paused);
  playing.setTimelineTime(player.currentTime);
}
player.addEventListener('timeupdate', tick);
player.addEventListener('seeked', tick);

const FORMATS = {
  json: { type: 'application/json', build: (p) => p.answerText },
  txt: { type: 'text/plain;charset=utf-8', build: (p) => toText(p.result) },
  srt: { type: 'application/x-subrip;charset=utf-8', build: (p) => toSrt(p.result) },
  vtt: { type: 'text/vtt;charset=utf-8', build: (p) => toVtt(p.result) },
};

document.querySelector('.downloads').addEventListener('click', (event) => {
  const button = event.target.closest('button[data-format]');
  if (!button || !playing) return;
  const format = button.dataset.format;
  const { type, build } = FORMATS[format];
  const url = URL.createObjectURL(new Blob([build(playing)], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = `${playing.baseName}.${format}`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
});
