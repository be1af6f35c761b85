// Cross-origin access in a real browser: Debian's chromium, headless, driven
// by puppeteer-core. Two small pages are served from two other loopback
// origins; orvella allows the first only (--cors-origin) and requires an API
// key. A script on the allowed page reads orvella's answers (a preflighted
// POST with the key included); the same script on the other page cannot:
// the browser refuses it the answer.
//
//   ORVELLA_BINARY=build/orvella ORVELLA_TEST_MODELS=tests/data/models node tests/node/cors_browser.test.mjs
//
// (ctest runs it as "cors_browser".) Exit status 77 means chromium or
// node_modules is missing; ctest counts that as a failure, since the setup
// installs both.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { MODELS, importPuppeteer, launchBrowser, requireBrowser, requireServerEnvironment, startOrvella } from './harness.mjs';

const API_KEY = 'browser-test-key-42';

requireServerEnvironment();
requireBrowser('chromium');
const puppeteer = await importPuppeteer();

// A page server: one empty HTML page, on 127.0.0.1 at a port of its own.
async function pageServer() {
  const server = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end('<!doctype html><title>another origin</title><p>page</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

const scratch = mkdtempSync(join(tmpdir(), 'orvella-cors-'));
let orvella;
let api;
let allowed;
let other;
let browser;

before(async () => {
  allowed = await pageServer();
  other = await pageServer();
  // Without FFmpeg (none named, none on PATH), so that the upload is answered at once.
  orvella = await startOrvella({ args: ['-d', MODELS, '--api-key', API_KEY, '--cors-origin', allowed.origin],
    tmp: scratch, env: { PATH: scratch } });
  api = orvella.origin;
  browser = await launchBrowser(puppeteer, 'chromium', { profile: join(scratch, 'profile') });
});

after(async () => {
  if (browser) await browser.close();
  if (orvella && orvella.child.exitCode === null) {
    const exited = new Promise((resolve) => orvella.child.once('exit', resolve));
    orvella.child.kill('SIGTERM');
    await exited;
  }
  for (const page of [allowed, other]) if (page) page.server.close();
  rmSync(scratch, { recursive: true, force: true });
});

// What the page's own script gets from orvella: the status, the model list
// and the request id it may read, or the error the browser raised.
async function fetchFrom(pageOrigin) {
  const page = await browser.newPage();
  try {
    await page.goto(`${pageOrigin}/`);
    return await page.evaluate(async (apiOrigin, key) => {
      try {
        const models = await fetch(`${apiOrigin}/v1/models`, { headers: { Authorization: `Bearer ${key}` } });
        const form = new FormData();
        form.append('file', new Blob(['not audio'], { type: 'audio/wav' }), 'a.wav');
        const upload = await fetch(`${apiOrigin}/v1/audio/transcriptions`,
                                   { method: 'POST', body: form, headers: { Authorization: `Bearer ${key}` } });
        const refused = await fetch(`${apiOrigin}/v1/models`);
        return {
          ok: true,
          models: await models.json(),
          requestId: models.headers.get('X-Request-Id'),
          uploadStatus: upload.status,
          uploadError: (await upload.json()).error.code,
          refusedStatus: refused.status,
        };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    }, api, API_KEY);
  } finally {
    await page.close();
  }
}

test('a page on an allowed origin reads the answers', async () => {
  const result = await fetchFrom(allowed.origin);
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.equal(result.models.data[0].id, 'nvidia/parakeet-tdt-0.6b-v3-onnx');
  assert.match(result.requestId, /^[0-9a-f]{16}-[0-9a-f]+$/);
  // The preflighted upload reached the endpoint (FFmpeg is not set: 503).
  assert.equal(result.uploadStatus, 503);
  assert.equal(result.uploadError, 'ffmpeg_unavailable');
  // Without the key the page learns it was refused.
  assert.equal(result.refusedStatus, 401);
});

test('a page on another origin cannot read them', async () => {
  const result = await fetchFrom(other.origin);
  assert.equal(result.ok, false, JSON.stringify(result));
  assert.match(result.error, /TypeError: Failed to fetch/);
});

test('the key never reaches the log', () => {
  assert.equal(orvella.output.includes(API_KEY), false, orvella.output);
});
