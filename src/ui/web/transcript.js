// The list of sentences (or, for speakers only, of speaker turns): start
// time, coloured speaker label, text; the one being played is highlighted.

import { clock } from './time.js';

// Fills `list`; onSeek(seconds) runs when a sentence, its time button or a
// word is chosen. Returns setTime(seconds), which marks what plays then.
export function drawSentences(list, result, slots, onSeek) {
  list.replaceChildren();
  const items = result.segments.map((segment) => {
    const item = document.createElement('li');
    item.className = 'sentence';
    item.dataset.start = String(segment.start);

    const time = document.createElement('button');
    time.type = 'button';
    time.className = 'time';
    time.textContent = clock(segment.start);
    time.setAttribute('aria-label', `Play from ${clock(segment.start)}`);
    item.append(time);

    if (segment.speaker) {
      const label = document.createElement('span');
      label.className = `speaker speaker-c${slots.get(segment.speaker) ?? 'x'}`;
      label.textContent = segment.speaker;
      item.append(label);
    }

    const text = document.createElement('span');
    text.className = 'text';
    const words = segment.words.map((w) => {
      const word = document.createElement('span');
      word.className = 'word';
      word.dataset.start = String(w.start);
      word.title = clock(w.start);
      word.textContent = w.word;
      return { node: word, start: w.start, end: w.end };
    });
    if (words.length > 0) {
      words.forEach((w, i) => text.append(...(i > 0 && !/^[.,;:!?]/.test(w.node.textContent) ? [' '] : []), w.node));
    } else if (segment.text) {
      text.textContent = segment.text;
    } else {
      text.textContent = `${clock(segment.start)} - ${clock(segment.end)}`;
      text.classList.add('span-only');
    }
    item.append(text);
    list.append(item);
    return { node: item, start: segment.start, end: segment.end, words };
  });

  if (items.length === 0) {
    const empty = document.createElement('li');
    empty.className = 'empty';
    empty.textContent = result.hasText ? 'No speech was recognised in this recording.' : 'No speech was found in this recording.';
    list.append(empty);
  }

  list.onclick = (event) => {
    const word = event.target.closest('.word');
    const item = event.target.closest('.sentence');
    if (word) onSeek(Number(word.dataset.start));
    else if (item) onSeek(Number(item.dataset.start));
  };

  // The time buttons seek on Enter and Space by themselves rather than through
  // the browser's click activation, which Firefox does not perform for keys
  // sent by automation (WebDriver BiDi), so both browsers are tested alike.
  list.onkeydown = (event) => {
    const time = event.target.closest('.time');
    if (!time || (event.key !== 'Enter' && event.key !== ' ')) return;
    event.preventDefault();
    onSeek(Number(time.closest('.sentence').dataset.start));
  };

  let current = null;
  let currentWord = null;
  return (seconds, follow) => {
    const next = items.find((it) => seconds >= it.start && seconds < it.end) || null;
    if (next !== current) {
      if (current) {
        current.node.classList.remove('current');
        current.node.removeAttribute('aria-current');
      }
      if (next) {
        next.node.classList.add('current');
        next.node.setAttribute('aria-current', 'true');
        if (follow) next.node.scrollIntoView({ block: 'nearest' });
      }
      current = next;
    }
    const word = next ? next.words.find((w) => seconds >= w.start && seconds < w.end) || null : null;
    if (word !== currentWord) {
      if (currentWord) currentWord.node.classList.remove('current-word');
      if (word) word.node.classList.add('current-word');
      currentWord = word;
    }
  };
}
