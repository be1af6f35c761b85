// The official OpenAI client's realtime WebSocket (OpenAIRealtimeWS from the
// npm package "openai", pinned in package-lock.json, over the "ws" package
// pinned beside it) in a live transcription session against the real orvella
// binary with the generated models and the real ffmpeg. The client connects
// to wss:// only, so the session goes through Debian's nginx terminating TLS
// with a self-signed certificate made for the test (the reverse proxy set-up
// docs/api.md describes). Two espeak-ng sentences with a pause are streamed
// at real time as 24 kHz PCM16 in 20 ms pieces, with server turn detection;
// the client must receive, for each, speech_started, speech_stopped,
// committed and completed in that order, deltas that join to the completed
// transcript, and transcripts equal to what POST /transcribe gives for the
// same audio (the stretch between audio_start_ms and audio_end_ms). A refused
// event reaches the client's 'error' listener and the session goes on.
//
// usage: node realtime_client.test.mjs <orvella> <model dir> <ffmpeg>

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { freePort, requireTools, startOrvella } from './harness.mjs';

const [binary, modelDir, ffmpeg] = process.argv.slice(2);
if (!ffmpeg) {
  console.error('usage: node realtime_client.test.mjs <orvella> <model dir> <ffmpeg>');
  process.exit(2);
}
requireTools(['espeak-ng', 'sox', 'openssl', 'nginx']);
let OpenAI, OpenAIRealtimeWS;
try {
  ({ default: OpenAI } = await import('openai'));
  ({ OpenAIRealtimeWS } = await import('openai/realtime/ws'));
} catch (error) {
  console.error(`the pinned client is not installed (npm ci --ignore-scripts in tests/node):\n${error}`);
  process.exit(1);
}

const KEY = 'sk-live-test';
const RATE = 24000;
const tmp = mkdtempSync(path.join(os.tmpdir(), 'orvella-realtime-'));
const children = [];
process.on('exit', () => {
  // Each child leads a process group of its own: nginx's worker outlives a
  // killed master and would hold the test's output open.
  for (const child of children) {
    if (child.exitCode !== null) continue;
    try { process.kill(-child.pid, 'SIGKILL'); } catch { child.kill('SIGKILL'); }
  }
  rmSync(tmp, { recursive: true, force: true });
});

function run(command, args) {
  const done = spawnSync(command, args, { maxBuffer: 64 * 1024 * 1024 });
  if (done.status !== 0) throw new Error(`${command} failed: ${done.stderr}`);
  return done.stdout;
}

// A sentence of espeak-ng as 24 kHz mono 16-bit samples.
function speak(text, voice) {
  const wav = path.join(tmp, 'said.wav');
  run('espeak-ng', [...voice.split(' '), '-w', wav, text]);
  const raw = run('sox', [wav, '-r', String(RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', '-']);
  return new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
}

// The samples as a WAV file (sox writes the header).
function wav(samples, rate) {
  const done = spawnSync('sox', ['-t', 'raw', '-r', String(rate), '-e', 'signed-integer', '-b', '16', '-c', '1', '-',
                                 '-t', 'wav', '-'],
                         { input: Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength),
                           maxBuffer: 64 * 1024 * 1024 });
  if (done.status !== 0) throw new Error(`sox failed: ${done.stderr}`);
  return done.stdout;
}

// nginx on a free port terminating TLS for the server, with the WebSocket
// upgrade passed on; resolves with its port and the certificate to trust.
async function startTlsProxy(upstreamPort) {
  const dir = path.join(tmp, 'nginx');
  mkdirSync(dir);
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '1',
                  '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  const port = await freePort();
  const user = process.getuid && process.getuid() === 0 ? 'user root root;' : '';
  writeFileSync(path.join(dir, 'nginx.conf'), `
${user}
daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:${port} ssl;
    ssl_certificate ${cert};
    ssl_certificate_key ${key};
    location / {
      proxy_pass http://127.0.0.1:${upstreamPort};
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_set_header Host $host;
      proxy_read_timeout 300s;
      proxy_buffering off;
    }
  }
}
`);
  const child = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { stdio: 'inherit', detached: true });
  children.push(child);
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const probe = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${port}`], { input: '', timeout: 2000 });
    if (probe.status === 0) return { port, ca: readFileSync(cert) };
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('nginx did not come up');
}

const server = await startOrvella({
  binary,
  tmp,
  args: ['-d', modelDir, '--ffmpeg', ffmpeg, '--api-key', KEY, '--data-dir', path.join(tmp, 'data')],
  onOutput: () => {},
});
children.push(server.child);
const proxy = await startTlsProxy(server.port);

// One second of silence, a sentence, a pause of 1.5 s, another sentence, 1.5 s.
const silence = (seconds) => new Int16Array(Math.round(seconds * RATE));
const pieces = [
  silence(1.0),
  speak('The quick brown fox jumps over the lazy dog', '-v en -p 20'),
  silence(1.5),
  speak('Please call me back tomorrow morning', '-v en+f3 -p 80'),
  silence(1.5),
];
const audio = new Int16Array(pieces.reduce((n, p) => n + p.length, 0));
pieces.reduce((at, p) => (audio.set(p, at), at + p.length), 0);

const client = new OpenAI({ apiKey: KEY, baseURL: `https://127.0.0.1:${proxy.port}/v1` });
const rt = new OpenAIRealtimeWS({ model: 'gpt-4o-transcribe', options: { ca: proxy.ca } }, client);
const events = [];
const errors = [];
let completedCount = 0;
let resolveDone;
const done = new Promise((resolve) => (resolveDone = resolve));
rt.on('event', (event) => {
  events.push(event);
  if (event.type === 'conversation.item.input_audio_transcription.completed' && ++completedCount === 2) resolveDone();
});
rt.on('error', (error) => errors.push(error));
await new Promise((resolve, reject) => {
  rt.socket.once('open', resolve);
  rt.socket.once('error', reject);
});

rt.send({
  type: 'session.update',
  session: {
    type: 'transcription',
    audio: {
      input: {
        format: { type: 'audio/pcm', rate: RATE },
        transcription: { model: 'gpt-4o-transcribe', language: 'en' },
        turn_detection: { type: 'server_vad', threshold: 0.5, prefix_padding_ms: 300, silence_duration_ms: 500 },
      },
    },
  },
});
// A refused event in the middle: the client's error listener hears of it.
rt.send({ type: 'input_audio_buffer.append', audio: 'not base64!', event_id: 'evt_bad' });

// At real time, 20 ms a piece.
const PIECE = RATE / 50;
const started = Date.now();
for (let at = 0, n = 0; at < audio.length; at += PIECE, ++n) {
  const piece = audio.subarray(at, Math.min(audio.length, at + PIECE));
  rt.send({ type: 'input_audio_buffer.append', audio: Buffer.from(piece.buffer, piece.byteOffset, piece.byteLength).toString('base64') });
  const due = started + (n + 1) * 20;
  await new Promise((r) => setTimeout(r, Math.max(0, due - Date.now())));
}
const timeout = setTimeout(() => {
  console.error(JSON.stringify(events.map((e) => e.type)));
  console.error(server.output);
  process.exit(1);
}, 60000);
await done;
clearTimeout(timeout);
rt.close();

assert.equal(errors.length, 1, `one refused event: ${errors.map(String)}`);
assert.equal(errors[0].error.code, 'invalid_value');
assert.equal(errors[0].error.param, 'audio');
assert.equal(errors[0].error.event_id, 'evt_bad');

const types = events.map((e) => e.type);
assert.equal(types[0], 'session.created');
assert.ok(types.includes('session.updated'));
const items = events.filter((e) => e.type === 'input_audio_buffer.committed').map((e) => e.item_id);
assert.equal(items.length, 2, `two committed items: ${JSON.stringify(types)}`);
const indexOf = (type, item) => events.findIndex((e) => e.type === type && e.item_id === item);
let previousCompleted = -1;
for (const [n, item] of items.entries()) {
  const order = ['input_audio_buffer.speech_started', 'input_audio_buffer.speech_stopped',
                 'input_audio_buffer.committed', 'conversation.item.input_audio_transcription.completed']
    .map((type) => indexOf(type, item));
  assert.ok(order.every((i) => i >= 0), `item ${n}: every event: ${order}`);
  assert.deepEqual([...order].sort((a, b) => a - b), order, `item ${n}: in order`);
  assert.ok(order[0] > previousCompleted || n === 0, `item ${n} begins after the previous one`);
  previousCompleted = order[3];
  const completed = events[order[3]];
  const deltas = events.filter((e) => e.type === 'conversation.item.input_audio_transcription.delta' && e.item_id === item);
  assert.ok(deltas.length >= 1, `item ${n}: deltas`);
  assert.ok(events.indexOf(deltas.at(-1)) < order[3], `item ${n}: deltas before completed`);
  assert.equal(deltas.map((d) => d.delta).join(''), completed.transcript, `item ${n}: deltas join to the transcript`);
  assert.ok(completed.transcript.length > 0, `item ${n}: a transcript`);
  assert.equal(events[order[1] - 0].audio_end_ms !== undefined, true);
  if (n === 0) assert.equal(events[order[2]].previous_item_id, null);
  else assert.equal(events[order[2]].previous_item_id, items[n - 1]);

  // The same audio through POST /transcribe.
  const start = events[order[0]].audio_start_ms;
  const end = events[order[1]].audio_end_ms;
  const slice = audio.subarray(Math.round(start * RATE / 1000), Math.round(end * RATE / 1000));
  const form = new FormData();
  form.append('file', new Blob([wav(slice, RATE)], { type: 'audio/wav' }), 'utterance.wav');
  const reply = await fetch(`${server.origin}/transcribe`, {
    method: 'POST', body: form, headers: { Authorization: `Bearer ${KEY}` },
  });
  assert.equal(reply.status, 200, await reply.clone().text());
  const uploaded = await reply.json();
  assert.equal(completed.transcript, uploaded.full_text, `item ${n}: the upload's transcript`);
  console.log(`item ${n}: ${start}-${end} ms, ${deltas.length} deltas, "${completed.transcript}"`);
}
console.log('realtime client: 1 passed, 0 failed');
process.exit(0);
