// The speaker timeline: one lane per speaker, a bar per turn, drawn to scale
// over a time axis. Positions are percentages of the width, so the drawing
// fits any screen while its text keeps its size.

import { axisClock, clock } from './time.js';

const SVG = 'http://www.w3.org/2000/svg';
const LANE = 26;      // px per speaker lane
const BAR = 18;       // px bar height inside a lane
const AXIS = 28;      // px below the lanes for ticks and labels
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200];

function el(name, attributes = {}) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
  return node;
}

const pct = (value) => `${value.toFixed(4)}%`;

// A tick step that gives at most about eight ticks.
function tickStep(total) {
  return STEPS.find((step) => total / step <= 8) || STEPS[STEPS.length - 1];
}

// Draws into `container`; onSeek(seconds) runs when a bar is chosen by
// pointer or keyboard. Returns setTime(seconds) to move the play head.
export function drawTimeline(container, result, total, slots, onSeek, shownNames = new Map()) {
  container.replaceChildren();
  // Segments no speaker was found for ("Speaker ?") get no lane.
  const names = result.speakers.filter((name) => result.turns.some((t) => t.speaker === name));
  const lanes = names.length;
  const height = lanes * LANE + AXIS;
  const svg = el('svg', { width: '100%', height, role: 'group', 'aria-label': 'Speaker timeline' });
  const x = (t) => pct((100 * Math.min(Math.max(t, 0), total)) / total);

  names.forEach((speaker, lane) => {
    if (lane % 2 === 1) svg.append(el('rect', { class: 'lane', x: 0, y: lane * LANE, width: '100%', height: LANE }));
  });

  // Thousands of turns are more bars than pixels: within a lane, turns closer
  // than a thousandth of the length are drawn (and reached) as one bar.
  const turns = [];
  if (result.turns.length > 500) {
    const last = new Map();
    for (const t of result.turns) {
      const bar = last.get(t.speaker);
      if (bar && t.start - bar.end < total / 1000) bar.end = Math.max(bar.end, t.end);
      else {
        const next = { ...t };
        last.set(t.speaker, next);
        turns.push(next);
      }
    }
  } else {
    turns.push(...result.turns);
  }
  for (const turn of turns) {
    const lane = names.indexOf(turn.speaker);
    if (lane < 0) continue;
    const width = Math.max((100 * (turn.end - turn.start)) / total, 0.3);
    const label = `${shownNames.get(turn.speaker) || turn.speaker}, ${clock(turn.start)} to ${clock(turn.end)}`;
    const bar = el('rect', {
      class: `bar speaker-c${slots.get(turn.speaker)}`,
      x: x(turn.start), y: lane * LANE + (LANE - BAR) / 2, width: pct(width), height: BAR, rx: 3,
      tabindex: 0, role: 'button', 'aria-label': label, 'data-start': turn.start,
    });
    const title = el('title');
    title.textContent = label;
    bar.append(title);
    bar.addEventListener('click', () => onSeek(turn.start));
    bar.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        onSeek(turn.start);
      }
    });
    svg.append(bar);
  }

  const axisY = lanes * LANE;
  svg.append(el('line', { class: 'axis', x1: 0, x2: '100%', y1: axisY, y2: axisY }));
  const step = tickStep(total);
  for (let t = 0; t <= total + 1e-9; t += step) {
    const anchor = t === 0 ? 'start' : t + step > total + 1e-9 && total - t < step / 2 ? 'end' : 'middle';
    svg.append(el('line', { class: 'tick', x1: x(t), x2: x(t), y1: axisY, y2: axisY + 5 }));
    const text = el('text', { class: 'tick-label', x: x(t), y: axisY + 18, 'text-anchor': anchor });
    text.textContent = axisClock(t);
    svg.append(text);
  }

  const head = el('line', { class: 'playhead', x1: 0, x2: 0, y1: 0, y2: axisY });
  svg.append(head);
  container.append(svg);

  return (seconds) => {
    head.setAttribute('x1', x(seconds));
    head.setAttribute('x2', x(seconds));
  };
}
