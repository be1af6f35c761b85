// The page for long recordings (/ui) in a real browser, headless, against the
// real orvella binary with the generated models and the real ffmpeg: Debian's
// chromium through puppeteer-core, or with ORVELLA_BROWSER=firefox Debian's
// firefox-esr through WebDriver BiDi. The server cuts recordings into
// 2-second chunks, so a job has several parts and partial segments. Given
// ORVELLA_SLOW_RUNTIME (tests/common/stand_in/slow_onnxruntime.cpp), the
// servers run on it: on the tiny models a job would otherwise be over before
// the page could show its progress, on a fast machine.
//
//   ORVELLA_BINARY=build/orvella ORVELLA_TEST_MODELS=tests/data/models \
//   ORVELLA_ARTEFACTS=build/artefacts/jobs_page node tests/node/jobs_page.test.mjs
//
// Screenshots of progress, the result, renamed speakers and the phone width
// are written to ORVELLA_ARTEFACTS with the servers' output. Exit status 77:
// a tool it needs is not installed.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  BROWSER, FFMPEG, HIGH_VOICE, LOW_VOICE, MODELS, downloadedFile, launchBrowser, pageTestTools, pause, speak,
  startOrvella, wavFile,
} from './harness.mjs';

const ARTEFACTS = process.env.ORVELLA_ARTEFACTS || join(tmpdir(), 'orvella-jobs-page');
const puppeteer = await pageTestTools();

// --- the recordings ---

function longMeeting(rounds) {
  const parts = [];
  for (let i = 0; i < rounds; ++i) {
    parts.push(speak(LOW_VOICE, `Good morning everyone, this is part ${i + 1} of the weekly meeting.`), pause(1.0),
      speak(HIGH_VOICE, 'Thanks, it is good to be here with all of you.'), pause(1.0));
  }
  return wavFile(Buffer.concat(parts));
}

// --- the test ---

const scratch = mkdtempSync(join(tmpdir(), 'orvella-jobs-page-'));
const servers = [];
let browser;
let page;
const consoleErrors = [];
const downloads = join(scratch, 'downloads');

// At least 5 ms more per model run: a job on `recording` lasts seconds, so
// the page sees it at several points of its progress.
const SLOWED = process.env.ORVELLA_SLOW_RUNTIME
  ? { ORT_DYLIB_PATH: process.env.ORVELLA_SLOW_RUNTIME, SLOW_ORT_RUN_MS: '5' } : {};

async function startServer(extra = []) {
  const tmp = mkdtempSync(join(scratch, 'server-'));
  const server = await startOrvella({ args: ['-d', MODELS, '--ffmpeg', FFMPEG, '--chunk-seconds', '2',
    '--data-dir', join(tmp, 'data'), '--min-free-disk', '0', ...extra], tmp, env: SLOWED });
  servers.push(server);
  return server.origin;
}

let recording;  // path of the multi-chunk recording
let longRecording;  // one that runs long enough to be canceled

before(async () => {
  mkdirSync(ARTEFACTS, { recursive: true });
  // About a minute: thirty 2-second chunks, so that the job takes long
  // enough to be watched, reloaded and canceled while it runs.
  recording = join(scratch, 'meeting.wav');
  writeFileSync(recording, longMeeting(6));
  // Long enough that a job is still running when Cancel is pressed.
  longRecording = join(scratch, 'long-meeting.wav');
  writeFileSync(longRecording, longMeeting(40));
  browser = await launchBrowser(puppeteer, BROWSER, { profile: join(scratch, 'profile'), downloads });
  // A page of its own: the tab the browser opens with may still be settling
  // (Chromium can replace its frame while a first navigation begins).
  page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  page.on('console', (message) => {
    // The browser logs every refused request; the refusals tested here are expected.
    if (message.type() === 'error' && !/^Failed to load resource: the server responded with a status of (400|401|404)/.test(message.text())) {
      consoleErrors.push(message.text());
    }
  });
  page.on('pageerror', (error) => consoleErrors.push(`uncaught: ${error.message}`));
});

after(async () => {
  if (browser) await browser.close();
  servers.forEach((s, i) => {
    if (s.child.exitCode === null) s.child.kill('SIGKILL');
    writeFileSync(join(ARTEFACTS, `server-${i}.log`), s.output);
  });
  rmSync(scratch, { recursive: true, force: true });
});

// The content of the file the page saved as `name` (removed, so that a
// later download of the same name is seen afresh).
const downloaded = (name) => downloadedFile(downloads, name, { settle: 100 });

async function pick(path) {
  const input = await page.$('#file');
  await input.uploadFile(path);
  await page.evaluate(() => document.getElementById('file').dispatchEvent(new Event('change', { bubbles: true })));
}

// Records, in the page, what the status line and the list show over time.
async function watchProgress() {
  await page.evaluate(() => {
    window.seen = { fractions: [], partialSegments: 0, texts: [] };
    window.watch = setInterval(() => {
      const bar = document.getElementById('progress');
      // The job's own progress, after the upload's.
      const text = document.getElementById('status-text').textContent;
      if (!document.getElementById('status').hidden && bar.hasAttribute('value') && !/^Uploading/.test(text)) {
        window.seen.fractions.push(bar.value);
      }
      window.seen.texts.push(document.getElementById('status-text').textContent);
      if (document.getElementById('result').classList.contains('partial')) {
        window.seen.partialSegments = Math.max(window.seen.partialSegments,
          document.querySelectorAll('#sentences .sentence').length);
      }
    }, 10);
  });
}

// Starts the chosen recording as a job; its id once the page shows it.
async function start() {
  const before = await jobId();
  await page.click('#start');
  await page.waitForFunction((old) => /^#job=/.test(location.hash) && location.hash !== `#job=${old}`,
    { timeout: 30000 }, before);
  return jobId();
}

const jobId = () => page.evaluate(() => (/^#job=(.+)$/.exec(location.hash) || [])[1] || null);
const waitForResult = () => page.waitForSelector('#result:not([hidden]):not(.partial) #sentences .sentence', { timeout: 120000 });

test('the page for long recordings', { timeout: 600000 }, async (t) => {
  const origin = await startServer();

  await t.test('a job shows rising progress, partial segments, then the result', async () => {
    await page.goto(`${origin}/ui`, { waitUntil: 'load' });
    await page.evaluate(() => localStorage.clear());
    await page.goto(`${origin}/ui`, { waitUntil: 'load' });
    await pick(recording);
    await watchProgress();
    await start();
    await page.waitForSelector('#status:not([hidden])');
    // The screenshot shows the transcript growing, when it is caught doing so.
    await page.waitForSelector('#result.partial #sentences .sentence', { timeout: 5000 }).catch(() => {});
    await page.screenshot({ path: join(ARTEFACTS, 'progress.png'), fullPage: true });
    await waitForResult();
    const seen = await page.evaluate(() => { clearInterval(window.watch); return window.seen; });
    const rising = seen.fractions.filter((v, i, all) => i === 0 || v !== all[i - 1]);
    assert.ok(rising.length >= 3, `progress took too few values: ${rising}`);
    for (let i = 1; i < rising.length; ++i) assert.ok(rising[i] >= rising[i - 1], `progress fell: ${rising}`);
    assert.equal(rising[rising.length - 1], 100);
    assert.ok(seen.partialSegments >= 1, 'no partial segment was shown before the result');
    assert.ok(seen.texts.some((s) => /Transcribing \d+ %/.test(s)), `no stage shown: ${[...new Set(seen.texts)]}`);

    const id = await jobId();
    const result = await (await fetch(`${origin}/v1/jobs/${id}/result?format=json`)).json();
    const shown = await page.$$eval('#sentences .sentence .text', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(shown, result.segments.map((s) => s.text));
    const listed = await page.$$eval('#job-list li', (items) => items.map((i) => i.dataset.id));
    assert.equal(listed[0], id);
    await page.screenshot({ path: join(ARTEFACTS, 'result.png'), fullPage: true });
  });

  await t.test('a renamed speaker is in the list and in the SRT and JSON downloads, exactly', async () => {
    const id = await jobId();
    const answer = await (await fetch(`${origin}/v1/jobs/${id}/result?format=json`)).text();
    const label = await page.$eval('#speakers .speaker', (chip) => chip.dataset.speaker);
    await page.click('.downloads button[data-format="srt"]');
    const before = await downloaded('meeting.srt');
    assert.ok(before.includes(`${label}: `), before);

    await page.click(`#speakers .speaker[data-speaker="${label}"]`);
    await page.waitForSelector('#speakers input.rename');
    await page.keyboard.down('Control');
    await page.keyboard.press('a');
    await page.keyboard.up('Control');
    await page.keyboard.type('Ada Lovelace');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#speakers .speaker');
    const chips = await page.$$eval('#speakers .speaker', (c) => c.map((x) => x.textContent));
    assert.ok(chips.includes('Ada Lovelace'), chips.join());
    const inList = await page.$$eval('#sentences .sentence .speaker', (c) => c.map((x) => x.textContent));
    assert.ok(inList.includes('Ada Lovelace') && !inList.includes(label), inList.join());

    await page.click('.downloads button[data-format="srt"]');
    assert.equal(await downloaded('meeting.srt'), before.split(`${label}: `).join('Ada Lovelace: '));
    await page.click('.downloads button[data-format="json"]');
    const expected = JSON.parse(answer);
    for (const s of expected.segments) if (s.speaker === label) s.speaker = 'Ada Lovelace';
    assert.deepEqual(JSON.parse(await downloaded('meeting.json')), expected);
    await page.screenshot({ path: join(ARTEFACTS, 'renamed.png'), fullPage: true });
  });

  await t.test('a reload in the middle of a job opens it again and reaches the result', async () => {
    await pick(recording);
    const id = await start();
    await page.reload({ waitUntil: 'load' });
    await waitForResult();
    assert.equal(await jobId(), id);
    const status = await (await fetch(`${origin}/v1/jobs/${id}`)).json();
    assert.equal(status.status, 'succeeded');
  });

  await t.test('Cancel deletes the job on the server', async () => {
    await pick(longRecording);
    const id = await start();
    await page.waitForSelector('#cancel:not([hidden])');
    await page.waitForFunction(() => /Transcribing|Preparing|Finding/.test(document.getElementById('status-text').textContent));
    await page.click('#cancel');
    await page.waitForFunction(() => /canceled and deleted/.test(document.getElementById('error').textContent));
    const gone = await fetch(`${origin}/v1/jobs/${id}`);
    assert.equal(gone.status, 404);
    const listed = await page.$$eval('#job-list li', (items) => items.map((i) => i.dataset.id));
    assert.ok(!listed.includes(id));
  });

  await t.test('the speaker counts reach the server', async () => {
    await page.type('#min-speakers', '3');
    await page.type('#max-speakers', '2');
    await pick(recording);
    await page.click('#start');
    await page.waitForSelector('#error:not([hidden])');
    const message = await page.$eval('#error', (e) => e.textContent);
    assert.match(message, /min_speakers \(3\) must not be greater than max_speakers \(2\)/);
    await page.$eval('#min-speakers', (e) => { e.value = ''; });
    await page.$eval('#max-speakers', (e) => { e.value = ''; });
    await page.type('#num-speakers', '1');
    await start();
    await waitForResult();
    const chips = await page.$$eval('#speakers .speaker', (c) => c.map((x) => x.dataset.speaker));
    assert.equal(chips.filter((c) => c !== 'Speaker ?').length, 1, chips.join());
    await page.$eval('#num-speakers', (e) => { e.value = ''; });
  });

  await t.test('a known speaker given a name and a clip names their turns', async () => {
    const clip = join(scratch, 'alice.wav');
    writeFileSync(clip, wavFile(Buffer.concat([speak(LOW_VOICE, 'This is my voice, recorded for the reference clip.'),
      pause(0.3)])));
    const nameInput = '#known-list li:first-child input[name="known_name"]';
    const clipInput = '#known-list li:first-child input[name="known_clip"]';
    // A name without its clip is caught before anything is sent.
    await page.type(nameInput, 'Alice');
    await pick(recording);
    await page.click('#start');
    await page.waitForFunction(() => /both a name and a voice clip/.test(document.getElementById('error').textContent));
    await (await page.$(clipInput)).uploadFile(clip);
    const id = await start();
    await waitForResult();
    const chips = await page.$$eval('#speakers .speaker', (c) => c.map((x) => x.dataset.speaker));
    assert.ok(chips.includes('Alice'), chips.join());
    const result = await (await fetch(`${origin}/v1/jobs/${id}/result`)).json();
    assert.ok(result.segments.some((s) => s.speaker === 'Alice'), JSON.stringify(result.segments.slice(0, 3)));
    // Each added row has its own labelled name and clip, up to the server's 8.
    for (let i = 0; i < 8; ++i) {
      if (await page.$eval('#add-known', (b) => b.disabled)) break;
      await page.click('#add-known');
    }
    const rows = await page.$$eval('#known-list li', (items) => items.map((li) => [...li.querySelectorAll('input')]
      .map((input) => [input.name, input.value, input.closest('label')?.textContent.trim()])));
    assert.equal(rows.length, 8);
    assert.deepEqual(rows[7], [['known_name', '', 'Name'], ['known_clip', '', 'Voice clip']]);
    // Only the first row stays, empty: the later jobs run without known speakers.
    await page.$$eval('#known-list li:not(:first-child)', (items) => items.forEach((li) => li.remove()));
    await page.$eval('#add-known', (b) => { b.disabled = false; });
    await page.$eval(nameInput, (e) => { e.value = ''; });
    await page.$eval(clipInput, (e) => { e.value = ''; });
  });

  await t.test('20,000 sentences render under 1 s of script and scroll without long tasks; search steps', async () => {
    const figures = await page.evaluate(async () => {
      const segments = [];
      for (let i = 0; i < 20000; ++i) {
        segments.push({ start: i * 0.54, end: i * 0.54 + 0.5, text: `Sentence number ${i} of the long meeting.`,
          speaker: `Speaker ${(i % 3) + 1}`, words: [] });
      }
      const t0 = performance.now();
      window.orvellaShowResult('/inference', { segments });
      const render = performance.now() - t0;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      // Long tasks while scrolling (Chromium reports them; Firefox has no such entries).
      const longTasks = [];
      let observer = null;
      if (PerformanceObserver.supportedEntryTypes.includes('longtask')) {
        observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
        observer.observe({ type: 'longtask' });
      }
      const steps = [];
      const height = document.documentElement.scrollHeight;
      for (let i = 1; i <= 20; ++i) {
        const s0 = performance.now();
        window.scrollTo(0, (height * i) / 20);
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        steps.push(performance.now() - s0);
      }
      await new Promise((r) => setTimeout(r, 200));
      if (observer) observer.disconnect();
      const rendered = document.querySelectorAll('#sentences .sentence').length;
      return { render, steps, longTasks, rendered, longTaskSupported: observer !== null };
    });
    console.log(`render ${figures.render.toFixed(1)} ms, slowest scroll step ${Math.max(...figures.steps).toFixed(1)} ms, `
      + `long tasks ${JSON.stringify(figures.longTasks.map(Math.round))}, sentences in the DOM ${figures.rendered}`);
    writeFileSync(join(ARTEFACTS, `long-transcript-${BROWSER}.json`), JSON.stringify(figures, null, 1));
    assert.ok(figures.render < 1000, `rendering took ${figures.render} ms`);
    assert.ok(figures.rendered < 2000, `${figures.rendered} sentences in the DOM`);
    for (const d of figures.longTasks) assert.ok(d < 200, `a long task of ${d} ms`);
    for (const d of figures.steps) assert.ok(d < 200, `a scroll step of ${d} ms`);

    await page.type('#search', 'number 19999 ');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.sentence.match-current mark');
    const found = await page.$eval('.sentence.match-current', (n) => n.dataset.index);
    assert.equal(found, '19999');
    assert.match(await page.$eval('#search-count', (n) => n.textContent), /^1 of 1$/);
  });

  await t.test('phone width', async () => {
    await page.setViewport({ width: 375, height: 740 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(ARTEFACTS, 'phone.png') });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 1, `the page is ${overflow} px wider than the phone`);
    await page.setViewport({ width: 1100, height: 900 });
  });

  await t.test('keyboard: skip link first, downloads before the timeline bars', async () => {
    const listed = await page.evaluate(() => JSON.parse(localStorage.getItem('orvella.jobs'))
      .filter((j) => j.status === 'succeeded' && j.task === 'inference').map((j) => j.id));
    await page.goto(`${origin}/ui#job=${listed[0]}`, { waitUntil: 'load' });
    await waitForResult();
    await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'skip');
    await page.keyboard.press('Enter');
    const order = [];
    for (let i = 0; i < 14; ++i) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => {
        const e = document.activeElement;
        if (e.closest('.downloads')) return 'download';
        if (e.classList.contains('bar')) return 'bar';
        return e.id || e.className.baseVal || e.className || e.tagName;
      }));
    }
    assert.ok(order.includes('download') && order.includes('bar'), order.join());
    assert.ok(order.indexOf('download') < order.indexOf('bar'), order.join());
  });

  const keyed = await startServer(['--api-key', 'sesame-1234']);
  await t.test('a server with keys: the key is asked once and sent as a bearer token', async () => {
    await page.goto(`${keyed}/ui`, { waitUntil: 'load' });
    await pick(recording);
    await page.click('#start');
    await page.waitForSelector('#key-dialog[open]');
    await page.type('#key-input', 'sesame-1234');
    await page.keyboard.press('Enter');
    await waitForResult();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('orvella.apiKey')), 'sesame-1234');
    assert.equal(await page.evaluate(() => localStorage.getItem('orvella.apiKey')), null);
    for (const s of servers) assert.ok(!s.output.includes('sesame-1234'), 'the key reached the log');
  });

  assert.deepEqual(consoleErrors, []);
});
