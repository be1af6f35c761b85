// What the browser and client tests share: the environment they are run
// with, the real orvella binary started on a free loopback port, a headless
// browser (Debian's chromium through puppeteer-core, or firefox-esr through
// WebDriver BiDi) with the page's downloads in a directory, and recordings of
// two espeak-ng voices taking turns.
//
//   requireServerEnvironment();
//   const puppeteer = await importPuppeteer();
//   const server = await startOrvella({ args: ['-d', MODELS], tmp });
//   const browser = await launchBrowser(puppeteer, 'chromium', { profile, downloads });
//
// A test that cannot run because a tool is missing exits with status 77
// (skip); ctest counts that as a failure, since the setup installs them all.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

export const BINARY = process.env.ORVELLA_BINARY;
export const MODELS = process.env.ORVELLA_TEST_MODELS;
export const FFMPEG = process.env.ORVELLA_FFMPEG || '/usr/bin/ffmpeg';
export const BROWSERS = { chromium: '/usr/bin/chromium', firefox: '/usr/bin/firefox-esr' };
// Exactly these flags: puppeteer's own defaults are left out.
export const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export function skip(reason) {
  console.log(`SKIP: ${reason}`);
  process.exit(77);
}

export function requireServerEnvironment() {
  if (!BINARY || !MODELS) {
    console.error('ORVELLA_BINARY and ORVELLA_TEST_MODELS must name the server binary and the model directory');
    process.exit(1);
  }
}

// One of BROWSERS, installed; a test of it is skipped otherwise.
export function requireBrowser(name) {
  if (!(name in BROWSERS)) {
    console.error(`ORVELLA_BROWSER must be one of: ${Object.keys(BROWSERS).join(', ')}`);
    process.exit(1);
  }
  if (!existsSync(BROWSERS[name])) skip(`no ${name} at ${BROWSERS[name]}`);
}

export function requireTools(tools) {
  for (const tool of tools) {
    if (spawnSync(tool, ['--version'], { stdio: 'ignore' }).error) skip(`${tool} is not installed`);
  }
}

export async function importPuppeteer() {
  try {
    return (await import('puppeteer-core')).default;
  } catch {
    skip('puppeteer-core is not installed: run scripts/setup.sh (or npm ci --ignore-scripts in tests/node)');
  }
}

// The browser a page test drives: ORVELLA_BROWSER, chromium by default.
export const BROWSER = process.env.ORVELLA_BROWSER || 'chromium';

// What a page test needs before it starts: the server, the browser, the
// voices of its recordings and the driver. The driver.
export async function pageTestTools() {
  requireServerEnvironment();
  requireBrowser(BROWSER);
  requireTools(['espeak-ng', 'sox']);
  return importPuppeteer();
}

// --- the server ---

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export async function waitUntilHealthy(origin, child, output) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`the server exited (${child.exitCode}):\n${output()}`);
    try {
      if ((await fetch(`${origin}/health`)).ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`the server did not answer within 30 s:\n${output()}`);
}

// The binary on 127.0.0.1 at `port` (a free one when not given) with these
// arguments and a clean environment whose TMPDIR is `tmp` (plus `env`); resolves once it
// answers GET /health. Its standard output and error are collected in
// `output` (and passed to onOutput as they come). A server that does not come
// up is killed.
export async function startOrvella({ args = [], tmp, port, binary = BINARY, env = {}, onOutput = () => {} }) {
  port ??= await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const child = spawn(binary, ['--host', '127.0.0.1', '--port', String(port), ...args], {
    env: { PATH: process.env.PATH, TMPDIR: tmp, NO_COLOR: '1', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { child, port, origin, output: '' };
  const keep = (d) => {
    server.output += d;
    onOutput(d);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  try {
    await waitUntilHealthy(origin, child, () => server.output);
  } catch (error) {
    if (child.exitCode === null) child.kill('SIGKILL');
    throw error;
  }
  return server;
}

// --- the browser ---

// Headless `name` (one of BROWSERS) on the profile directory `profile`;
// what a page downloads goes to `downloads` when given.
export function launchBrowser(puppeteer, name, { profile, downloads }) {
  if (name === 'chromium') {
    return puppeteer.launch({
      executablePath: BROWSERS.chromium,
      ignoreDefaultArgs: true,
      args: [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, 'about:blank'],
      ...(downloads ? { downloadBehavior: { policy: 'allow', downloadPath: downloads } } : {}),
    });
  }
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: BROWSERS.firefox,
    headless: true,
    userDataDir: profile,
    // WebDriver BiDi sets download behaviour for new user contexts only;
    // the default one takes these preferences.
    ...(downloads ? {
      extraPrefsFirefox: {
        'browser.download.dir': downloads,
        'browser.download.folderList': 2,
        'browser.download.useDownloadDir': true,
      },
    } : {}),
  });
}

// The content of the file the page saved as `name` in `downloads`. The file
// is removed, so that a later download of the same name is seen afresh.
export async function downloadedFile(downloads, name, { settle = 0 } = {}) {
  const file = join(downloads, name);
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    // Chromium writes to "<name>.crdownload" and renames when done.
    if (existsSync(file) && statSync(file).size > 0) {
      if (settle) await new Promise((r) => setTimeout(r, settle));
      const content = readFileSync(file, 'utf8');
      rmSync(file);
      return content;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  const present = existsSync(downloads) ? readdirSync(downloads) : [];
  throw new Error(`${name} was not downloaded (present: ${present.join(', ') || 'nothing'})`);
}

// --- the recordings: two espeak-ng voices taking turns, 16 kHz mono WAV ---

export const RATE = 16000;
export const LOW_VOICE = ['-v', 'en', '-p', '20'];
export const HIGH_VOICE = ['-v', 'en+f3', '-p', '80'];

// 16-bit samples of `text` in `voice`.
export function speak(voice, text) {
  const wav = spawnSync('espeak-ng', [...voice, '--stdout', text], { maxBuffer: 1 << 26 });
  assert.equal(wav.status, 0, `espeak-ng failed: ${wav.stderr}`);
  const raw = spawnSync('sox', ['-t', 'wav', '-', '-r', String(RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', '-'],
    { input: wav.stdout, maxBuffer: 1 << 26 });
  assert.equal(raw.status, 0, `sox failed: ${raw.stderr}`);
  return raw.stdout;
}

export const pause = (seconds) => Buffer.alloc(Math.round(seconds * RATE) * 2);

export function wavFile(pcm) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);        // PCM
  header.writeUInt16LE(1, 22);        // one channel
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 2, 28); // bytes per second
  header.writeUInt16LE(2, 32);        // bytes per frame
  header.writeUInt16LE(16, 34);       // bits per sample
  header.write('data', 36);
  header.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([header, pcm]);
}

// Three turns, low, high, low, with pauses.
export function twoVoices() {
  return wavFile(Buffer.concat([
    pause(0.5),
    speak(LOW_VOICE, 'Good morning everyone, welcome to the weekly meeting.'), pause(1.0),
    speak(HIGH_VOICE, 'Thanks, it is good to be here with all of you.'), pause(1.0),
    speak(LOW_VOICE, 'Let us begin with the first item on the agenda.'), pause(1.0),
  ]));
}
