// The list of sentences (or, for speakers only, of speaker turns): start
// time, coloured speaker label, text; the one being played is highlighted.
// A long transcript is drawn in blocks, and only the blocks near the visible
// part hold their sentences: 20,000 sentences appear and scroll at once.

import { clock } from './time.js';

const BLOCK = 50;          // sentences per block
const ROW_GUESS = 34;      // px a sentence takes before it was measured
const WINDOWED_FROM = 400; // shorter transcripts are drawn whole

// Fills `list`. view: { names (label -> shown name), slots, onSeek(seconds),
// onRename(label) }. Returns { setTime(seconds, follow), search(query),
// step(direction) -> the match's segment or null, redraw() }.
export function drawSentences(list, result, view) {
  list.replaceChildren();
  const segments = result.segments;
  const nodes = new Map();  // index -> rendered <li>
  let query = '';
  let matches = [];
  let matchAt = -1;
  let current = -1;
  let currentWord = null;

  const shown = (label) => view.names.get(label) || label;

  function sentence(index) {
    const segment = segments[index];
    const item = document.createElement('li');
    item.className = 'sentence';
    item.dataset.start = String(segment.start);
    item.dataset.index = String(index);

    const time = document.createElement('button');
    time.type = 'button';
    time.className = 'time';
    time.textContent = clock(segment.start);
    time.setAttribute('aria-label', `Play from ${clock(segment.start)}`);
    item.append(time);

    if (segment.speaker) {
      const label = document.createElement('button');
      label.type = 'button';
      label.className = `speaker speaker-c${view.slots.get(segment.speaker) ?? 'x'}`;
      label.dataset.speaker = segment.speaker;
      label.textContent = shown(segment.speaker);
      label.title = 'Rename this speaker';
      item.append(label);
    }

    const text = document.createElement('span');
    text.className = 'text';
    if (segment.words.length > 0 && query === '') {
      segment.words.forEach((w, i) => {
        const word = document.createElement('span');
        word.className = 'word';
        word.dataset.start = String(w.start);
        word.dataset.end = String(w.end);
        word.title = clock(w.start);
        word.textContent = w.word;
        if (i > 0 && !/^[.,;:!?]/.test(w.word)) text.append(' ');
        text.append(word);
      });
    } else if (segment.text) {
      appendMarked(text, segment.text, query);
    } else {
      text.textContent = `${clock(segment.start)} - ${clock(segment.end)}`;
      text.classList.add('span-only');
    }
    item.append(text);
    if (index === current) mark(item, true);
    if (matchAt >= 0 && matches[matchAt] === index) item.classList.add('match-current');
    nodes.set(index, item);
    return item;
  }

  // Short transcripts: every sentence. Long ones: blocks filled on approach.
  const windowed = segments.length >= WINDOWED_FROM;
  const blocks = [];
  let observer = null;
  if (!windowed) {
    for (let i = 0; i < segments.length; ++i) list.append(sentence(i));
  } else {
    observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        const block = blocks[Number(entry.target.dataset.block)];
        if (entry.isIntersecting) fill(block);
        else empty(block);
      }
    }, { rootMargin: '1500px 0px' });
    for (let first = 0; first < segments.length; first += BLOCK) {
      const holder = document.createElement('li');
      holder.className = 'block';
      holder.setAttribute('role', 'none');
      holder.dataset.block = String(blocks.length);
      holder.style.height = `${Math.min(BLOCK, segments.length - first) * ROW_GUESS}px`;
      const inner = document.createElement('ol');
      inner.className = 'block-list';
      inner.setAttribute('role', 'none');
      holder.append(inner);
      blocks.push({ holder, inner, first, last: Math.min(first + BLOCK, segments.length), filled: false });
      list.append(holder);
    }
    for (const block of blocks) observer.observe(block.holder);
  }

  function fill(block) {
    if (block.filled) return;
    const items = [];
    for (let i = block.first; i < block.last; ++i) items.push(sentence(i));
    block.inner.replaceChildren(...items);
    block.holder.style.height = '';
    block.filled = true;
  }

  function empty(block) {
    if (!block.filled) return;
    // Keeps its measured height so that the scroll position stays put.
    block.holder.style.height = `${block.holder.offsetHeight}px`;
    block.inner.replaceChildren();
    for (let i = block.first; i < block.last; ++i) nodes.delete(i);
    block.filled = false;
  }

  function node(index) {
    if (!nodes.has(index) && windowed) fill(blocks[Math.floor(index / BLOCK)]);
    return nodes.get(index) || null;
  }

  if (segments.length === 0) {
    const none = document.createElement('li');
    none.className = 'empty';
    none.textContent = result.hasText ? 'No speech was recognised in this recording.' : 'No speech was found in this recording.';
    list.append(none);
  }

  list.onclick = (event) => {
    const speaker = event.target.closest('.speaker');
    if (speaker) {
      view.onRename(speaker.dataset.speaker);
      return;
    }
    const word = event.target.closest('.word');
    const item = event.target.closest('.sentence');
    if (word) view.onSeek(Number(word.dataset.start));
    else if (item) view.onSeek(Number(item.dataset.start));
  };
  // The time buttons seek on Enter and Space by themselves rather than through
  // the browser's click activation, which Firefox does not perform for keys
  // sent by automation (WebDriver BiDi), so both browsers are tested alike.
  list.onkeydown = (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    const time = event.target.closest('.time');
    const speaker = event.target.closest('.speaker');
    if (!time && !speaker) return;
    event.preventDefault();
    if (speaker) view.onRename(speaker.dataset.speaker);
    else view.onSeek(Number(time.closest('.sentence').dataset.start));
  };

  function mark(item, on) {
    item.classList.toggle('current', on);
    if (on) item.setAttribute('aria-current', 'true');
    else item.removeAttribute('aria-current');
  }

  // The last sentence that starts at or before `seconds`, if it still runs.
  function indexAt(seconds) {
    let lo = 0;
    let hi = segments.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (segments[mid].start <= seconds) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return found >= 0 && seconds < segments[found].end ? found : -1;
  }

  function setTime(seconds, follow) {
    const next = indexAt(seconds);
    if (next !== current) {
      const before = nodes.get(current);
      if (before) mark(before, false);
      current = next;
      const item = next >= 0 ? (follow ? node(next) : nodes.get(next)) : null;
      if (item) {
        mark(item, true);
        if (follow) item.scrollIntoView({ block: 'nearest' });
      }
    }
    const item = nodes.get(current);
    let word = null;
    if (item) {
      for (const w of item.querySelectorAll('.word')) {
        if (seconds >= Number(w.dataset.start) && seconds < Number(w.dataset.end)) word = w;
      }
    }
    if (word !== currentWord) {
      if (currentWord) currentWord.classList.remove('current-word');
      if (word) word.classList.add('current-word');
      currentWord = word;
    }
  }

  function redraw() {
    for (const index of [...nodes.keys()]) {
      const old = nodes.get(index);
      old.replaceWith(sentence(index));
    }
  }

  function search(text) {
    query = text.trim().toLowerCase();
    matches = [];
    if (query !== '') {
      segments.forEach((s, i) => {
        if ((s.text || '').toLowerCase().includes(query)) matches.push(i);
      });
    }
    matchAt = -1;
    redraw();
    return matches.length;
  }

  function step(direction) {
    if (matches.length === 0) return null;
    const before = nodes.get(matches[matchAt]);
    if (before) before.classList.remove('match-current');
    matchAt = (matchAt + direction + matches.length) % matches.length;
    const index = matches[matchAt];
    const item = node(index);
    if (item) {
      item.classList.add('match-current');
      item.scrollIntoView({ block: 'center' });
    }
    return { index, position: matchAt + 1, count: matches.length, segment: segments[index] };
  }

  return { setTime, search, step, redraw, dispose: () => observer && observer.disconnect() };
}

// The text with each occurrence of `query` (lower case) in a <mark>.
function appendMarked(parent, text, query) {
  if (query === '') {
    parent.textContent = text;
    return;
  }
  const lower = text.toLowerCase();
  let at = 0;
  for (let hit = lower.indexOf(query); hit >= 0; hit = lower.indexOf(query, at)) {
    parent.append(text.slice(at, hit));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(hit, hit + query.length);
    parent.append(mark);
    at = hit + query.length;
  }
  parent.append(text.slice(at));
}
