// The official OpenAI client (the npm package "openai", pinned in
// package-lock.json) against the real orvella binary with the generated models
// and the real ffmpeg: every response_format of audio.transcriptions.create,
// known speakers sent as the client sends them, streamed transcriptions
// (stream: true) and the formats that refuse them, models.list() and
// models.retrieve(), translations refused, unknown paths, the API key (sent by
// the client's apiKey as OpenAI's own service wants it), and a server without
// FFmpeg answering with a server error. Only baseURL differs from a client of
// OpenAI's own service. Nothing is downloaded: node_modules comes from the
// setup (npm ci --ignore-scripts in tests/node).
//
// usage: node openai_client_test.mjs <orvella> <model dir> <ffmpeg> <golden subtitles dir>

import './file_global.mjs';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { freePort, startOrvella } from './harness.mjs';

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
function recording(seconds = 12, bursts = [[4, 6], [20, 1], [61, 1], [110, 3], [125, 1], [140, 3]]) {
  const rate = 16000;
  const samples = new Int16Array(seconds * rate);
  let state = 0x5eedn;
  const noise = () => {
    state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    return Number(state >> 11n) / 2 ** 52 - 1.0;
  };
  const loud = (firstFrame, frames) => {
    const first = 1280 * firstFrame - 640;
    for (let i = first; i < first + 1280 * frames; ++i) samples[i] = Math.round(0.5 * noise() * 32767);
  };
  bursts.forEach(([frame, count]) => loud(frame, count));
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

const API_KEY = 'sk-orvella-client-test-0123456789';
const tmp = mkdtempSync(path.join(os.tmpdir(), 'orvella-openai-client-'));
// The servers' job directories, one each (a directory serves one process).
const dataRoot = mkdtempSync(path.join(os.tmpdir(), 'orvella-openai-client-data-'));
let output = '';
const servers = [];

// A server on its own port and job directory, with the API key and these extra
// arguments, serving the models of `models` with FFmpeg unless `withFfmpeg` is
// false (then without --ffmpeg and with a PATH that holds no FFmpeg either);
// its log goes to its own `output` and to the test's.
async function startServer(extra = [], { models = modelDir, withFfmpeg = true } = {}) {
  const port = await freePort();
  const started = await startOrvella({
    binary, port, tmp,
    args: ['-d', models, '--api-key', API_KEY, '--data-dir', path.join(dataRoot, String(port)),
           ...(withFfmpeg ? ['--ffmpeg', ffmpeg] : []), ...extra],
    env: withFfmpeg ? {} : { PATH: tmp },
    onOutput: (d) => { output += d; },
  });
  servers.push(started);
  return started;
}

async function until(condition, what, timeout = 60000) {
  const deadline = Date.now() + timeout;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function collect(stream) {
  const events = [];
  for await (const event of stream) events.push(event);
  return events;
}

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
  const [{ port }, { port: barePort }] = await Promise.all([startServer(), startServer([], { withFfmpeg: false })]);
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
  // Every parameter of the transcription API: acted on, refused as OpenAI
  // refuses it, or accepted and named in X-Orvella-Ignored.
  await check('each parameter is honoured, refused or listed as ignored', async () => {
    const cases = [
      { name: 'language of the model', params: { language: 'en', response_format: 'verbose_json' },
        ignored: 'language', check: (body) => assert.equal(body.language, 'en') },
      { name: 'language it does not transcribe', params: { language: 'xx-not-a-language' },
        refused: { param: 'language', code: 'invalid_value' } },
      { name: 'language outside its set', params: { language: 'ja' }, refused: { param: 'language', code: 'invalid_value' } },
      { name: 'temperature 0 (greedy decoding)', params: { temperature: 0 }, ignored: null },
      { name: 'temperature within 0-1', params: { temperature: 0.4 }, ignored: 'temperature' },
      { name: 'temperature above 1', params: { temperature: 5 }, refused: { param: 'temperature', code: 'invalid_value' } },
      { name: 'temperature below 0', params: { temperature: -0.5 }, refused: { param: 'temperature', code: 'invalid_value' } },
      { name: 'prompt', params: { prompt: 'Greetings.' }, ignored: 'prompt' },
      { name: 'chunking_strategy auto', params: { chunking_strategy: 'auto' }, ignored: 'chunking_strategy' },
      { name: 'chunking_strategy server_vad', params: { chunking_strategy: { type: 'server_vad', silence_duration_ms: 300 } },
        ignored: 'chunking_strategy' },
      { name: 'include logprobs', params: { include: ['logprobs'] }, ignored: 'include' },
      { name: 'several at once', params: { prompt: 'x', temperature: 0.2, language: 'de' },
        ignored: 'prompt, temperature, language' },
      { name: 'response_format', params: { response_format: 'text' }, ignored: null,
        check: (body) => assert.equal(body, `${transcript}\n`) },
      { name: 'unknown response_format', params: { response_format: 'docx' },
        refused: { param: 'response_format', code: 'invalid_value' } },
      { name: 'timestamp_granularities', params: { response_format: 'verbose_json', timestamp_granularities: ['word'] },
        ignored: null, check: (body) => assert.ok(body.words.length > 0) },
    ];
    const file = await toFile(audio, 'speech.wav', { type: 'audio/wav' });
    for (const c of cases) {
      const request = client.audio.transcriptions.create({ file, model: 'whisper-1', ...c.params });
      if (c.refused) {
        await assert.rejects(request, (error) => {
          assert.ok(error instanceof OpenAI.BadRequestError, c.name);
          assert.equal(error.param, c.refused.param, c.name);
          assert.equal(error.code, c.refused.code, c.name);
          return true;
        });
        continue;
      }
      const { data, response } = await request.withResponse();
      assert.equal(response.headers.get('x-orvella-ignored'), c.ignored, c.name);
      if (c.check) c.check(data);
      else assert.equal(data.text, transcript, c.name);
    }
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
  await check('stream: true with srt, vtt or verbose_json is refused with a 400', async () => {
    for (const response_format of ['srt', 'vtt', 'verbose_json']) {
      await assert.rejects(create({ stream: true, response_format }), (error) => {
        assert.ok(error instanceof OpenAI.BadRequestError, response_format);
        assert.equal(error.param, 'stream');
        assert.match(error.message, new RegExp(`Streaming is not supported for response_format '${response_format}'`));
        return true;
      });
    }
  });

  // Three-second chunks: the 12-second recording is recognised in four turns.
  const chunked = await startServer(['--chunk-seconds', '3', '--chunk-at-silence=false']);
  const chunkedClient = new OpenAI({ apiKey: API_KEY, baseURL: `http://127.0.0.1:${chunked.port}/v1`,
                                     maxRetries: 0 });
  const chunkedTranscript = (await chunkedClient.audio.transcriptions.create({
    file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }), model: 'whisper-1' })).text;
  await check('stream: text deltas chunk by chunk, then done with the whole text', async () => {
    for (const response_format of [undefined, 'json', 'text']) {
      const stream = await chunkedClient.audio.transcriptions.create({
        file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }), model: 'gpt-4o-transcribe', stream: true,
        ...(response_format ? { response_format } : {}) });
      const events = await collect(stream);
      const done = events.at(-1);
      assert.deepEqual(done, { type: 'transcript.text.done', text: chunkedTranscript, usage });
      const deltas = events.slice(0, -1);
      assert.ok(deltas.length >= 4, `${deltas.length} deltas`);
      deltas.forEach((event) => assert.equal(event.type, 'transcript.text.delta'));
      assert.equal(deltas.map((event) => event.delta).join(''), done.text);
    }
  });
  await check('stream: diarized_json adds speaker segments before done', async () => {
    const stream = await chunkedClient.audio.transcriptions.create({
      file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }), model: 'gpt-4o-transcribe-diarize',
      response_format: 'diarized_json', stream: true });
    const events = await collect(stream);
    const types = events.map((event) => event.type);
    const firstSegment = types.indexOf('transcript.text.segment');
    assert.ok(firstSegment > 0, types.join(' '));
    assert.ok(types.slice(0, firstSegment).every((type) => type === 'transcript.text.delta'), types.join(' '));
    assert.ok(types.slice(firstSegment, -1).every((type) => type === 'transcript.text.segment'), types.join(' '));
    assert.equal(types.at(-1), 'transcript.text.done');
    const segments = events.slice(firstSegment, -1);
    segments.forEach((segment, i) => {
      assert.deepEqual(Object.keys(segment), ['type', 'id', 'start', 'end', 'text', 'speaker']);
      assert.equal(segment.id, `seg_${i}`);
      assert.match(segment.speaker, /^([A-Z]+|Speaker \?)$/);
    });
    assert.equal(segments[0].speaker, 'A');
    assert.equal(events.at(-1).text, chunkedTranscript);
    assert.equal(events.slice(0, firstSegment).map((event) => event.delta).join(''), events.at(-1).text);
  });

  // Without the diarization models the transcription streams its deltas and
  // the diarization fails afterwards: an error event, thrown by the client.
  const recognizerOnly = path.join(tmp, 'recognizer-only');
  mkdirSync(recognizerOnly);
  symlinkSync(path.resolve(modelDir, 'parakeet-tdt-0.6b-v3-onnx'), path.join(recognizerOnly, 'parakeet-tdt-0.6b-v3-onnx'));
  const halfModels = await startServer(['--chunk-seconds', '3'], { models: recognizerOnly });
  const halfClient = new OpenAI({ apiKey: API_KEY, baseURL: `http://127.0.0.1:${halfModels.port}/v1`,
                                  maxRetries: 0 });
  await check('stream: a failure after the start is an error event', async () => {
    const stream = await halfClient.audio.transcriptions.create({
      file: await toFile(audio, 'speech.wav', { type: 'audio/wav' }), model: 'whisper-1',
      response_format: 'diarized_json', stream: true });
    const seen = [];
    await assert.rejects(async () => {
      for await (const event of stream) seen.push(event);
    }, (error) => {
      assert.ok(error instanceof OpenAI.APIError);
      assert.match(error.message, /Diarization error: Model not found at path: .*segmentation-3\.0\.onnx/);
      assert.equal(error.code, 'model_not_found');
      return true;
    });
    assert.ok(seen.length >= 1 && seen.every((event) => event.type === 'transcript.text.delta'),
              JSON.stringify(seen));
  });

  await check('stream: the client leaving stops the work', async () => {
    // Twenty minutes in three-second chunks (400 turns), text in the first one.
    const long = recording(1200, [[4, 6], [14000, 3]]);
    const before = chunked.output.length;
    const stream = await chunkedClient.audio.transcriptions.create({
      file: await toFile(long, 'long.wav', { type: 'audio/wav' }), model: 'whisper-1', stream: true });
    for await (const event of stream) {
      assert.equal(event.type, 'transcript.text.delta');
      break;  // leaves the loop, which aborts the request
    }
    await until(() => chunked.output.slice(before).includes('streamed answer ended early'), 'the server to notice');
    const chunksDone = () => (chunked.output.slice(before).match(/Chunk \d+ of 400 done/g) ?? []).length;
    const afterLeaving = chunksDone();
    await new Promise((r) => setTimeout(r, 1000));
    assert.ok(chunksDone() <= afterLeaving + 1, `${afterLeaving} then ${chunksDone()} chunks`);
    assert.ok(chunksDone() < 400, `${chunksDone()} of 400 chunks done`);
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
  await check('models.retrieve() finds the model by its id and by the names requests may give, and only those', async () => {
    const model = await client.models.retrieve('nvidia/parakeet-tdt-0.6b-v3-onnx');
    assert.equal(model.id, 'nvidia/parakeet-tdt-0.6b-v3-onnx');
    assert.equal(model.object, 'model');
    assert.equal(model.owned_by, 'orvella');
    for (const alias of ['whisper-1', 'gpt-4o-transcribe', 'gpt-4o-mini-transcribe', 'gpt-4o-transcribe-diarize']) {
      const named = await client.models.retrieve(alias);
      assert.deepEqual(named, { ...model, id: alias });
    }
    await assert.rejects(client.models.retrieve('whisper-2'), (error) => {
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
    // Each live server keeps a directory of its own there, holding only its lock between requests.
    const left = readdirSync(tmp).filter((name) => name !== '.ses' && name !== 'recognizer-only' &&
                                                   !/^mat-debug-\d+\.log$/.test(name))
      .flatMap((name) => /^orvella-\d+-\w+$/.test(name)
        ? readdirSync(path.join(tmp, name)).filter((inner) => inner !== '.lock').map((inner) => `${name}/${inner}`)
        : [name]);
    assert.deepEqual(left, []);
  });
} catch (error) {
  failed = true;
  console.log(`not ok - setup\n${error.stack ?? error}`);
} finally {
  for (const { child: server } of servers) {
    if (server.exitCode === null && server.signalCode === null) {
      const exited = new Promise((resolve) => server.once('exit', resolve));
      server.kill('SIGTERM');
      await exited;
    }
  }
  rmSync(tmp, { recursive: true, force: true });
  rmSync(dataRoot, { recursive: true, force: true });
}
if (failed) console.log(`server output:\n${output}`);
process.exit(failed ? 1 : 0);
