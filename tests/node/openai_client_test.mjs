// The official OpenAI client (the npm package "openai", pinned in
// package-lock.json) against the real orvella binary with the generated models
// and the real ffmpeg: every response_format of audio.transcriptions.create,
// known speakers sent as the client sends them, a refused stream,
// models.list() and models.retrieve(), translations refused, unknown paths,
// the API key (sent by the client's apiKey as OpenAI's own service wants it),
// and a server without FFmpeg answering with a server error. Only baseURL
// differs from a client of OpenAI's own service. Nothing is downloaded:
// node_modules comes from the setup (npm ci --ignore-scripts in tests/node).
//
// usage: node openai_client_test.mjs <orvella> <model dir> <ffmpeg> <golden subtitles dir>

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [binary, modelDir, ffmpeg, goldenDir] = process.argv.slice(2);
if (!goldenDir) {
  console.error('usage: node openai_client_test.mjs <orvella> <model dir> <ffmpeg> <golden subtitles dir>');
  process.exit(2);
}
let OpenAI, toFile;
try {
  ({ default: OpenAI, toFile } = await import('openai'));
} catch (error) {
  console.error(`the pinned client is not installed (run scripts/setup.sh, or npm ci --ignore-scripts in tests/node):\n${error}`);
  process.exit(1);
}

// The recording of the C++ black-box test (subtitle_recording): 16 kHz mono
// 16-bit silence with noise over chosen encoder frames of the generated
// recognizer, which emits "Hello", "world", "." on loud frames.
function recording() {
  const rate = 16000;
  const samples = new Int16Array(12 * rate);
  let state = 0x5eedn;
  const noise = () => {
    state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    return Number(state >> 11n) / 2 ** 52 - 1.0;
  };
  const loud = (firstFrame, frames) => {
    const first = 1280 * firstFrame - 640;
    for (let i = first; i < first + 1280 * frames; ++i) samples[i] = Math.round(0.5 * noise() * 32767);
  };
  [[4, 6], [20, 1], [61, 1], [110, 3], [125, 1], [140, 3]].forEach(([frame, count]) => loud(frame, count));
  return wav(samples, rate);
}

// RIFF/WAVE bytes of 16-bit mono samples.
function wav(samples, rate) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.byteLength, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples.byteLength, 40);
  return Buffer.concat([header, Buffer.from(samples.buffer)]);
}

// Three seconds of the recording's kind of noise, alone: a known "voice"
// for the generated speaker model.
function noiseClip() {
  const rate = 16000;
  const samples = new Int16Array(3 * rate);
  let state = 0x7e57n;
  for (let i = 0; i < samples.length; ++i) {
    state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    samples[i] = Math.round(0.5 * (Number(state >> 11n) / 2 ** 52 - 1.0) * 32767);
  }
  return wav(samples, rate);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitUntilServing(port, server, log) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`server exited with ${server.exitCode}:\n${log()}`);
    try {
      const health = await fetch(`http://127.0.0.1:${port}/health`);
      if (health.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not start:\n${log()}`);
}

const API_KEY = 'sk-orvella-client-test-0123456789';
const tmp = mkdtempSync(path.join(os.tmpdir(), 'orvella-openai-client-'));
let output = '';
function start(args) {
  const child = spawn(binary, ['--host', '127.0.0.1', '-d', modelDir, '--api-key', API_KEY, ...args], {
    env: { PATH: process.env.PATH, TMPDIR: tmp, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  return child;
}
const port = await freePort();
const server = start(['--port', String(port), '--ffmpeg', ffmpeg]);
const barePort = await freePort();
const bare = start(['--port', String(barePort)]);  // no FFmpeg

let failed = false;
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed = true;
    console.log(`not ok - ${name}\n${error.stack ?? error}`);
  }
}

try {
  await waitUntilServing(port, server, () => output);
  await waitUntilServing(barePort, bare, () => output);
  const client = new OpenAI({ apiKey: API_KEY, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
  const audio = recording();
  const transcript = 'Hello world. Hello world. Hello world. Hello world. Hello world.';
  const create = async (params) =>
    client.audio.transcriptions.create({ file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }),
                                         model: 'whisper-1', ...params });

  const usage = { type: 'duration', seconds: 12 };
  await check('json (the default)', async () => {
    assert.deepEqual(await create({}), { text: transcript, usage });
    assert.deepEqual(await create({ response_format: 'json', language: 'en', prompt: 'Greetings.', temperature: 0.2 }),
                     { text: transcript, usage });
  });
  await check('text', async () => {
    assert.equal(await create({ response_format: 'text' }), `${transcript}\n`);
  });
  await check('srt', async () => {
    assert.equal(await create({ response_format: 'srt' }), readFileSync(path.join(goldenDir, 'sentences.srt'), 'utf8'));
  });
  await check('vtt', async () => {
    assert.equal(await create({ response_format: 'vtt' }), readFileSync(path.join(goldenDir, 'sentences.vtt'), 'utf8'));
  });
  await check('verbose_json with word and segment timestamps', async () => {
    const verbose = await create({ response_format: 'verbose_json', timestamp_granularities: ['word', 'segment'] });
    assert.equal(verbose.task, 'transcribe');
    assert.equal(verbose.text, transcript);
    // The recording's length, as OpenAI gives it; its usage in whole seconds.
    assert.equal(verbose.duration, 12);
    assert.deepEqual(verbose.usage, usage);
    assert.equal(verbose.segments.length, 5);
    assert.deepEqual(verbose.segments[2], {
      id: 2, seek: 0, start: 1.6, end: 8.88, text: ' Hello world.', tokens: [], temperature: 0,
      avg_logprob: 0, compression_ratio: 1, no_speech_prob: 0,
    });
    // Joined, the segment texts read as the transcript (Whisper's convention).
    assert.equal(verbose.segments.map((s) => s.text).join('').trim(), transcript);
    // Words only, as in OpenAI's word lists: the punctuation stays in the texts.
    assert.equal(verbose.words.length, 10);
    assert.deepEqual(verbose.words.slice(4, 6), [
      { word: 'Hello', start: 1.6, end: 4.88 },
      { word: 'world', start: 4.88, end: 8.8 },
    ]);
    assert.ok(verbose.words.every((w) => /^[A-Za-z]+$/.test(w.word)));
  });
  await check('diarized_json', async () => {
    const diarized = await create({ response_format: 'diarized_json' });
    assert.equal(diarized.task, 'transcribe');
    assert.equal(diarized.text, transcript);
    assert.equal(diarized.duration, 12);
    assert.deepEqual(diarized.usage, usage);
    assert.equal(diarized.segments.length, 5);
    diarized.segments.forEach((segment, i) => {
      assert.equal(segment.id, `seg_${i}`);
      assert.equal(segment.type, 'transcript.text.segment');
      assert.equal(segment.text, 'Hello world.');
      // OpenAI's labels: letters for anonymous speakers, from "A" for the first heard.
      assert.match(segment.speaker, /^([A-Z]+|Speaker \?)$/);
    });
    assert.equal(diarized.segments[0].speaker, 'A');
  });
  await check('known speakers as the client sends them name their speaker', async () => {
    const clip = `data:audio/wav;base64,${noiseClip().toString('base64')}`;
    const named = await create({ response_format: 'diarized_json', known_speaker_names: ['Static'],
                                 known_speaker_references: [clip] });
    assert.equal(named.segments.length, 5);
    named.segments.forEach((segment) => assert.equal(segment.speaker, 'Static'));
    await assert.rejects(create({ response_format: 'diarized_json', known_speaker_names: ['Static'],
                                  known_speaker_references: ['https://example.com/static.wav'] }), (error) => {
      assert.ok(error instanceof OpenAI.BadRequestError);
      assert.equal(error.param, 'known_speaker_references[]');
      assert.equal(error.code, 'invalid_value');
      assert.match(error.message, /known_speaker_references\[0\] must be an audio file or a base64 data: URL/);
      return true;
    });
  });
  await check('an unknown response_format is a BadRequestError in OpenAI\'s shape', async () => {
    await assert.rejects(create({ response_format: 'docx' }), (error) => {
      assert.ok(error instanceof OpenAI.BadRequestError);
      assert.equal(error.status, 400);
      assert.equal(error.type, 'invalid_request_error');
      assert.equal(error.param, 'response_format');
      assert.equal(error.code, 'invalid_value');
      return true;
    });
  });
  await check('stream: true is refused with a 400', async () => {
    await assert.rejects(create({ stream: true }), (error) => {
      assert.ok(error instanceof OpenAI.BadRequestError);
      assert.equal(error.param, 'stream');
      assert.match(error.message, /Streaming is not supported/);
      return true;
    });
  });
  await check('models.list()', async () => {
    const models = [];
    for await (const model of client.models.list()) models.push(model);
    assert.equal(models.length, 1);
    assert.equal(models[0].id, 'nvidia/parakeet-tdt-0.6b-v3-onnx');
    assert.equal(models[0].object, 'model');
    assert.equal(models[0].owned_by, 'orvella');
    assert.ok(Number.isInteger(models[0].created));
  });
  await check('models.retrieve() finds the model by its id, and only it', async () => {
    const model = await client.models.retrieve('nvidia/parakeet-tdt-0.6b-v3-onnx');
    assert.equal(model.id, 'nvidia/parakeet-tdt-0.6b-v3-onnx');
    assert.equal(model.object, 'model');
    assert.equal(model.owned_by, 'orvella');
    await assert.rejects(client.models.retrieve('whisper-1'), (error) => {
      assert.ok(error instanceof OpenAI.NotFoundError);
      assert.equal(error.code, 'model_not_found');
      assert.equal(error.param, 'model');
      return true;
    });
  });
  await check('translations are refused as unsupported', async () => {
    await assert.rejects(
      client.audio.translations.create({ file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }), model: 'whisper-1' }),
      (error) => {
        assert.ok(error instanceof OpenAI.BadRequestError);
        assert.equal(error.type, 'invalid_request_error');
        assert.equal(error.code, 'unsupported_operation');
        assert.match(error.message, /Translation is not supported by this model/);
        return true;
      });
  });
  await check('unknown paths and wrong methods answer in OpenAI\'s shape', async () => {
    await assert.rejects(client.embeddings.create({ model: 'x', input: 'y' }), (error) => {
      assert.ok(error instanceof OpenAI.NotFoundError);
      assert.equal(error.type, 'invalid_request_error');
      assert.equal(error.code, 'unknown_url');
      return true;
    });
    await assert.rejects(client.get('/audio/transcriptions'), (error) => {
      assert.equal(error.status, 405);
      assert.equal(error.code, 'method_not_allowed');
      return true;
    });
  });
  await check('a missing or wrong API key is an AuthenticationError', async () => {
    for (const apiKey of ['sk-wrong', `${API_KEY}x`]) {
      const stranger = new OpenAI({ apiKey, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
      await assert.rejects(stranger.models.list(), (error) => {
        assert.ok(error instanceof OpenAI.AuthenticationError);
        assert.equal(error.status, 401);
        assert.equal(error.code, 'invalid_api_key');
        return true;
      });
      const file = await toFile(audio, 'speech.wav', { type: 'audio/wav' });
      await assert.rejects(stranger.audio.transcriptions.create({ file, model: 'whisper-1' }),
                           (error) => error instanceof OpenAI.AuthenticationError);
    }
  });
  await check('a server without FFmpeg answers with a server error, not a client error', async () => {
    const bareClient = new OpenAI({ apiKey: API_KEY, baseURL: `http://127.0.0.1:${barePort}/v1`, maxRetries: 0 });
    await assert.rejects(
      bareClient.audio.transcriptions.create({ file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }), model: 'whisper-1' }),
      (error) => {
        assert.ok(error instanceof OpenAI.InternalServerError);
        assert.equal(error.status, 503);
        assert.equal(error.type, 'server_error');
        assert.equal(error.code, 'ffmpeg_unavailable');
        return true;
      });
  });
  await check('the API key never reaches the log', async () => {
    assert.equal(output.includes(API_KEY), false);
    assert.equal(output.includes('sk-wrong'), false);
  });
  await check('no upload left behind', async () => {
    const left = readdirSync(tmp).filter((name) => name !== '.ses' && !/^mat-debug-\d+\.log$/.test(name));
    assert.deepEqual(left, []);
  });
} catch (error) {
  failed = true;
  console.log(`not ok - setup\n${error.stack ?? error}`);
} finally {
  for (const child of [server, bare]) {
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    }
  }
  rmSync(tmp, { recursive: true, force: true });
}
if (failed) console.log(`server output:\n${output}`);
process.exit(failed ? 1 : 0);
