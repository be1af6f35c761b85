// The transcript page (/ui) in a real browser, headless, driven by
// puppeteer-core, against the real orvella binary with the generated models
// and the real ffmpeg: Debian's chromium, or with ORVELLA_BROWSER=firefox
// Debian's firefox-esr.
//
//   ORVELLA_BINARY=build/orvella ORVELLA_TEST_MODELS=tests/data/models \
//   ORVELLA_ARTEFACTS=build/artefacts/transcript_page node tests/node/transcript_page.test.mjs
//
// (ctest runs it as "transcript_page_browser" and "transcript_page_firefox".)
// Exit status 77 means a tool it needs (the browser, espeak-ng, sox,
// node_modules) is not installed; ctest counts that as a failure, since the
// setup installs all of them. Screenshots of the empty page, the result,
// the result while it plays and at phone width are written to
// ORVELLA_ARTEFACTS, with the server's output (server.log).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import {
  BROWSER, FFMPEG, MODELS, downloadedFile, launchBrowser, pageTestTools, pause, startOrvella, twoVoices, wavFile,
} from './harness.mjs';

const ARTEFACTS = process.env.ORVELLA_ARTEFACTS || join(tmpdir(), 'orvella-transcript-page');
const puppeteer = await pageTestTools();

// --- the test ---

const scratch = mkdtempSync(join(tmpdir(), 'orvella-page-'));
const downloads = join(scratch, 'downloads');
let server;
let browser;
let page;
let origin;
const requests = [];       // every URL the page asked for
const consoleErrors = [];  // console errors and uncaught exceptions of the page

before(async () => {
  mkdirSync(ARTEFACTS, { recursive: true });
  const serverTmp = join(scratch, 'server-tmp');
  mkdirSync(serverTmp);
  // Its own data directory: the Chromium and Firefox runs go side by side.
  server = await startOrvella({ args: ['-d', MODELS, '--ffmpeg', FFMPEG, '--data-dir', join(scratch, 'data')],
    tmp: serverTmp });
  origin = server.origin;

  browser = await launchBrowser(puppeteer, BROWSER, { profile: join(scratch, 'profile'), downloads });
  // A page of its own: the tab the browser opens with may still be settling
  // (Chromium can replace its frame while a first navigation begins).
  page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  page.on('request', (request) => requests.push(request.url()));
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(`uncaught: ${error.message}`));
});

after(async () => {
  if (browser) await browser.close();
  if (server && server.child.exitCode === null) server.child.kill('SIGKILL');
  if (server) writeFileSync(join(ARTEFACTS, 'server.log'), server.output);
  rmSync(scratch, { recursive: true, force: true });
});

// The answer the page fetches for its next job, whose task is `path`'s
// endpoint: a job's result is that endpoint's answer for the same upload.
function nextAnswer(path) {
  return page.waitForResponse((r) => r.request().method() === 'GET'
    && /^\/v1\/jobs\/[A-Za-z0-9_-]+\/result$/.test(new URL(r.url()).pathname)
    && new URL(r.url()).searchParams.get('format') === 'json', { timeout: 120000 });
}

// The content of the file the page saved as `name` (removed, so that a
// later download of the same name is seen afresh).
const downloaded = (name) => downloadedFile(downloads, name);

const srtClock = (t) => {
  const ms = Math.round(t * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(ms / 3600000))}:${two(Math.floor(ms / 60000) % 60)}:${two(Math.floor(ms / 1000) % 60)},${String(ms % 1000).padStart(3, '0')}`;
};

// A request that goes anywhere but the server. Blob URLs of the server's
// origin are the picked recording and the downloads, held by the browser;
// data: URLs are the icons of the browser's own audio controls (the page's
// policy would refuse any of its own). Neither touches the network.
function leavesThePage(url) {
  if (url.startsWith('data:')) return false;
  if (url.startsWith('blob:')) return !url.startsWith(`blob:${origin}/`);
  return new URL(url).origin !== origin;
}

const vttClock = (t) => srtClock(t).replace(',', '.');


test('the transcript page', { timeout: 300000 }, async (t) => {
  let answer;  // the /inference answer of the two-voice upload

  await t.test('the empty page loads with its policy and nothing else', async () => {
    const response = await page.goto(`${origin}/ui`, { waitUntil: 'load' });
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.match(response.headers()['content-security-policy'], /^default-src 'none'; script-src 'self';/);
    assert.equal(await page.title(), 'Orvella transcript');
    assert.equal(await page.$eval('#start', (b) => b.disabled), true);
    assert.equal(await page.$eval('input[name="mode"]:checked', (r) => r.value), 'inference');
    assert.equal(await page.$eval('#result', (r) => r.hidden), true);
    // Nothing has been asked yet: no status line, not even an empty bar.
    assert.equal(await page.$eval('#status', (s) => s.getClientRects().length), 0);
    assert.equal(await page.$eval('#error', (e) => e.getClientRects().length), 0);
    await page.screenshot({ path: join(ARTEFACTS, 'transcript-page-empty.png') });
  });

  await t.test('Enter on the focused drop zone opens the file chooser, as Space does', async (st) => {
    // Only Chromium's protocol reports a file chooser opening.
    if (BROWSER !== 'chromium') return st.skip('no file chooser events in this browser');
    for (const key of ['Enter', 'Space']) {
      await page.focus('#file');
      const opened = page.waitForFileChooser({ timeout: 5000 });
      // The browser intercepts choosers only once it has taken that command;
      // Enter opens one at once (on key down), so let the command land first.
      await page.evaluate(() => 0);
      await page.keyboard.press(key);
      const chooser = await opened.catch((e) => { throw new Error(`${key}: ${e.message}`); });
      await chooser.cancel();
    }
    assert.equal(await page.$eval('#start', (b) => b.disabled), true);
  });

  await t.test('a two-voice recording with Both gives sentences, two speakers and a timeline', async () => {
    const recording = join(scratch, 'meeting.wav');
    writeFileSync(recording, twoVoices());
    await (await page.$('#file')).uploadFile(recording);
    assert.match(await page.$eval('#file-name', (n) => n.textContent), /^meeting\.wav \(\d+\.\d KB\)$/);
    await page.click('input[name="mode"][value="inference"]');

    // Every text the status line shows, in order.
    await page.evaluate(() => {
      window.statusSeen = [];
      const text = document.getElementById('status-text');
      new MutationObserver(() => window.statusSeen.push(text.textContent)).observe(text, { childList: true, characterData: true, subtree: true });
    });
    const answered = nextAnswer('/inference');
    await page.click('#start');
    const response = await answered;
    assert.equal(response.status(), 200);
    answer = await response.json();
    await page.waitForSelector('#result:not([hidden]) #sentences li', { timeout: 30000 });
    // Focus moves to the result, where a keyboard user goes on from.
    assert.equal(await page.evaluate(() => document.activeElement.id), 'result-title');

    const seen = await page.evaluate(() => window.statusSeen);
    assert.ok(seen.some((s) => /^Uploading \d+ %$/.test(s)), `no upload progress in ${JSON.stringify(seen)}`);
    assert.ok(seen.some((s) => /^(Waiting in the queue|Preparing the audio|Transcribing|Finding speakers|Putting it together) \d+ %/.test(s)),
      `no processing state in ${JSON.stringify(seen)}`);
    assert.match(seen[seen.length - 1], /^Done in \d+\.\d s$/);

    const sentences = await page.$$eval('#sentences li', (items) => items.map((li) => ({
      time: li.querySelector('.time').textContent,
      speaker: li.querySelector('.speaker').textContent,
      text: li.querySelector('.text').textContent,
    })));
    assert.ok(answer.segments.length >= 2, JSON.stringify(answer));
    assert.deepEqual(sentences.map((s) => s.text), answer.segments.map((s) => s.text));
    assert.deepEqual(sentences.map((s) => s.speaker), answer.segments.map((s) => s.speaker));
    // Start times as m:ss.s: the first one, written out.
    const first = answer.segments[0].start;
    assert.equal(sentences[0].time, `0:${(Math.round(first * 10) / 10).toFixed(1).padStart(4, '0')}`);

    // Two speakers, each with a colour of its own.
    const legend = await page.$$eval('#speakers .speaker', (labels) => labels.map((l) => ({
      name: l.textContent, colour: getComputedStyle(l).backgroundColor,
    })));
    assert.deepEqual(legend.map((l) => l.name), ['Speaker 1', 'Speaker 2']);
    assert.notEqual(legend[0].colour, legend[1].colour);
    assert.deepEqual([...new Set(sentences.map((s) => s.speaker))].sort(), ['Speaker 1', 'Speaker 2']);

    // One bar per speaker turn, in two lanes, left to right in time, filled
    // with the speaker's colour.
    const turns = [];
    for (const s of answer.segments) {
      if (turns.length && turns[turns.length - 1].speaker === s.speaker) turns[turns.length - 1].end = s.end;
      else turns.push({ speaker: s.speaker, start: s.start, end: s.end });
    }
    const bars = await page.$$eval('#timeline svg rect.bar', (rects) => rects.map((r) => ({
      start: Number(r.dataset.start),
      x: r.getBoundingClientRect().x,
      y: r.getBoundingClientRect().y,
      fill: getComputedStyle(r).fill,
      label: r.getAttribute('aria-label'),
    })));
    assert.equal(bars.length, turns.length, JSON.stringify(bars));
    assert.deepEqual(bars.map((b) => b.start), turns.map((tu) => tu.start));
    assert.deepEqual(bars.map((b) => b.label.split(',')[0]), turns.map((tu) => tu.speaker));
    for (let i = 1; i < bars.length; ++i) assert.ok(bars[i].x > bars[i - 1].x, 'bars out of time order');
    assert.equal(new Set(bars.map((b) => b.y)).size, 2, 'one lane per speaker');
    for (const bar of bars) {
      assert.equal(bar.fill, legend.find((l) => l.name === bar.label.split(',')[0]).colour);
    }
    const ticks = await page.$$eval('#timeline .tick-label', (labels) => labels.map((l) => l.textContent));
    assert.equal(ticks[0], '0:00');
    assert.ok(ticks.length >= 3, `axis ticks: ${ticks}`);
    await page.screenshot({ path: join(ARTEFACTS, 'transcript-page-result.png'), fullPage: true });
  });

  await t.test('a key press on a time, a timeline bar and a sentence move the playback there', async () => {
    // Where each seek went, read when it starts: by the time "seeked" is
    // handled on a busy machine, the playback the page starts has already
    // moved on from the target. The player is paused there at once, since
    // playback would otherwise run on (headless Firefox plays faster than
    // real time).
    await page.evaluate(() => {
      window.seekedTo = [];
      const player = document.getElementById('player');
      player.addEventListener('seeking', () => {
        window.seekedTo.push(player.currentTime);
        player.pause();
      });
    });
    const atTime = async (s) => {
      await page.waitForFunction((t) => window.seekedTo.some((x) => Math.abs(x - t) < 0.01), {}, s);
      await page.evaluate(() => { window.seekedTo = []; });
    };

    const last = answer.segments.length - 1;
    await page.focus(`#sentences li:nth-child(${last + 1}) .time`);
    await page.keyboard.press('Enter');
    await atTime(answer.segments[last].start);

    const bars = await page.$$('#timeline svg rect.bar');
    const bar = bars[bars.length - 1];
    await bar.click();
    await atTime(Number(await bar.evaluate((r) => r.dataset.start)));

    // The first sentence of the second voice: it is highlighted, alone.
    const target = answer.segments.findIndex((s) => s.speaker !== answer.segments[0].speaker);
    await page.click(`#sentences li:nth-child(${target + 1}) .text`);
    await atTime(answer.segments[target].start);
    await page.waitForSelector(`#sentences li:nth-child(${target + 1}).current`);
    assert.equal(await page.$$eval('#sentences li.current', (items) => items.length), 1);
    await page.screenshot({ path: join(ARTEFACTS, 'transcript-page-playing.png'), fullPage: true });
  });

  await t.test('the downloads hold the answer, and SRT and VTT built from it', async () => {
    await page.click('.downloads button[data-format="srt"]');
    const srt = await downloaded('meeting.srt');
    const expected = answer.segments
      .map((s, i) => `${i + 1}\n${srtClock(s.start)} --> ${srtClock(s.end)}\n${s.speaker}: ${s.text}\n`)
      .join('\n');
    assert.equal(srt, expected);
    assert.match(srt, /^1\n00:00:00,\d{3} --> 00:00:0\d,\d{3}\nSpeaker 1: /);

    await page.click('.downloads button[data-format="vtt"]');
    const vtt = await downloaded('meeting.vtt');
    assert.ok(vtt.startsWith('WEBVTT\n\n00:00:00.'), vtt.slice(0, 80));
    assert.equal((vtt.match(/ --> /g) || []).length, answer.segments.length);
    assert.ok(vtt.includes(`\n<v Speaker 2>${answer.segments.find((s) => s.speaker === 'Speaker 2').text}\n`));

    await page.click('.downloads button[data-format="json"]');
    assert.deepEqual(JSON.parse(await downloaded('meeting.json')), answer);

    await page.click('.downloads button[data-format="txt"]');
    const text = await downloaded('meeting.txt');
    assert.match(text, /^Speaker 1 \[0:00\.\d\]\n/);
    assert.ok(text.includes('\n\nSpeaker 2 ['), text);
  });

  await t.test('the result stays readable at phone width', async () => {
    await page.setViewport({ width: 375, height: 800 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    // A tall screen rather than fullPage: that one is cut to the width left
    // beside the scroll bar while the page is laid out without it.
    await page.setViewport({ width: 375, height: 1400 });
    await page.screenshot({ path: join(ARTEFACTS, 'transcript-page-phone.png') });
    await page.setViewport({ width: 1100, height: 900 });
  });

  await t.test('the page made no errors and asked nobody but the server', async () => {
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(requests.filter(leavesThePage), []);
    const paths = new Set(requests.filter((url) => url.startsWith(origin)).map((url) => new URL(url).pathname));
    for (const path of ['/ui', '/ui/app.js', '/ui/style.css', '/v1/jobs']) assert.ok(paths.has(path), `${path} not requested`);
  });

  await t.test('Transcript with word timing lists the words, without speakers or timeline', async () => {
    await (await page.$('#file')).uploadFile(join(scratch, 'meeting.wav'));
    await page.click('input[name="mode"][value="transcribe"]');
    await page.click('#word-timing');
    const answered = nextAnswer('/transcribe');
    await page.click('#start');
    const response = await answered;
    assert.equal(response.status(), 200);
    const transcript = await response.json();
    // Asked for: without word timing each sentence comes as one "word".
    assert.ok(transcript.segments[0].words.length > 1, JSON.stringify(transcript.segments[0]));
    await page.waitForSelector('#result:not([hidden]) #sentences li');

    assert.equal(await page.$$eval('#sentences li', (items) => items.length), transcript.segments.length);
    assert.equal(await page.$$eval('#sentences .speaker, #speakers .speaker', (labels) => labels.length), 0);
    assert.equal(await page.$eval('#timeline-box', (box) => box.hidden), true);
    const words = await page.$$eval('#sentences li:first-child .word', (spans) => spans.map((w) => w.textContent));
    assert.deepEqual(words, transcript.segments[0].words.map((w) => w.word));

    // A word is a finer place to start from than its sentence.
    const word = transcript.segments[1].words[1];
    await page.click('#sentences li:nth-child(2) .word:nth-child(2)');
    await page.waitForFunction((s) => window.seekedTo.some((x) => Math.abs(x - s) < 0.01), {}, word.start);

    await page.click('.downloads button[data-format="srt"]');
    assert.match(await downloaded('meeting.srt'), /^1\n00:00:00,\d{3} --> 00:00:0\d,\d{3}\nHello world\.\n\n2\n/);
  });

  await t.test('a dropped file with Speakers gives the speaker turns and their bars', async () => {
    await page.click('input[name="mode"][value="diarize"]');
    assert.equal(await page.$eval('#word-timing', (box) => box.disabled), true);
    const bytes = readFileSync(join(scratch, 'meeting.wav')).toString('base64');
    await page.evaluate((base64) => {
      const data = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], 'dropped.wav', { type: 'audio/wav' }));
      const zone = document.getElementById('drop');
      zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    assert.match(await page.$eval('#file-name', (n) => n.textContent), /^dropped\.wav /);

    const answered = nextAnswer('/diarize');
    await page.click('#start');
    const response = await answered;
    assert.equal(response.status(), 200);
    const speakers = await response.json();
    await page.waitForSelector('#result:not([hidden]) #sentences li');

    const turns = await page.$$eval('#sentences li', (items) => items.map((li) => li.querySelector('.speaker').textContent));
    assert.deepEqual(turns, speakers.segments.map((s) => `Speaker ${s.speaker}`));
    const bars = await page.$$eval('#timeline svg rect.bar', (rects) => rects.map((r) => Number(r.dataset.start)));
    assert.deepEqual(bars, speakers.segments.map((s) => s.start));
    assert.deepEqual(await page.$$eval('#speakers .speaker', (l) => l.map((x) => x.textContent)), ['Speaker 1', 'Speaker 2']);

    await page.click('.downloads button[data-format="vtt"]');
    const vtt = await downloaded('dropped.vtt');
    const first = speakers.segments[0];
    assert.ok(vtt.startsWith(`WEBVTT\n\n${vttClock(first.start)} --> ${vttClock(first.end)}\n<v Speaker ${first.speaker}>Speaker ${first.speaker}\n`), vtt);
  });

  await t.test('a recording without speech says so instead of showing an empty list', async () => {
    const silence = join(scratch, 'silence.wav');
    writeFileSync(silence, wavFile(pause(2.0)));
    await (await page.$('#file')).uploadFile(silence);
    await page.click('input[name="mode"][value="inference"]');
    const answered = nextAnswer('/inference');
    await page.click('#start');
    const response = await answered;
    assert.equal(response.status(), 200);
    assert.deepEqual((await response.json()).segments, []);
    await page.waitForSelector('#result:not([hidden]) #sentences li.empty');
    assert.equal(await page.$eval('#sentences', (l) => l.textContent), 'No speech was recognised in this recording.');
    assert.equal(await page.$eval('#timeline-box', (box) => box.hidden), true);
    assert.equal(await page.$$eval('#speakers .speaker', (labels) => labels.length), 0);
  });

  await t.test('a file that is not audio shows the server\'s message', async () => {
    const bad = join(scratch, 'notes.txt');
    writeFileSync(bad, 'These are meeting notes, not a recording.\n');
    await (await page.$('#file')).uploadFile(bad);
    await page.click('input[name="mode"][value="inference"]');
    await page.click('#start');
    await page.waitForSelector('#error:not([hidden])', { timeout: 60000 });
    // Refused at submission, with the synchronous endpoints' message: no job was made for it.
    assert.match(await page.$eval('#error', (e) => e.textContent), /^FFmpeg error: FFPROBE execution failed: /);
    const { data } = await (await fetch(`${origin}/v1/jobs`)).json();
    assert.equal(data.some((job) => job.file_name === 'notes.txt'), false);
    assert.equal(await page.$eval('#status', (s) => s.hidden), true);
    // Not merely marked hidden: no frozen "Processing…" or moving bar beside the message.
    assert.equal(await page.$eval('#status', (s) => s.getClientRects().length), 0);
    // The earlier result belongs to another file: it is not left on show.
    assert.equal(await page.$eval('#result', (r) => r.hidden), true);
    // The one refused request is the browser's report of that 400; nothing else went wrong.
    assert.deepEqual(consoleErrors.filter((text) => !/status of 400/.test(text)), []);
    assert.deepEqual(requests.filter(leavesThePage), []);
  });
});
