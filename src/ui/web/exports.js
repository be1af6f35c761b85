// The downloads: plain text, SRT and WebVTT, built from the page's reading
// of the answer (result.js). JSON is the server's answer as received.

import { clock, subtitleClock } from './time.js';

// One cue's text on one line: subtitle files end a cue at a blank line.
function cueText(segment) {
  const text = (segment.text || '').replace(/\s+/g, ' ').trim();
  if (!segment.speaker) return text;
  return text === '' ? segment.speaker : `${segment.speaker}: ${text}`;
}

export function toSrt(result) {
  return result.segments
    .map((s, i) => `${i + 1}\n${subtitleClock(s.start, ',')} --> ${subtitleClock(s.end, ',')}\n${cueText(s)}\n`)
    .join('\n');
}

function escapeVtt(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function toVtt(result) {
  const cues = result.segments.map((s) => {
    const text = escapeVtt((s.text || '').replace(/\s+/g, ' ').trim());
    // A voice span names the speaker the way WebVTT players understand.
    const line = s.speaker ? `<v ${escapeVtt(s.speaker)}>${text === '' ? escapeVtt(s.speaker) : text}` : text;
    return `${subtitleClock(s.start, '.')} --> ${subtitleClock(s.end, '.')}\n${line}\n`;
  });
  return ['WEBVTT\n', ...cues].join('\n');
}

// Transcript: paragraphs per speaker turn ("Speaker 1 [0:00.6]" then the
// text), or the sentences one per line when there are no speakers.
// Speakers only: one line per segment with its times.
export function toText(result) {
  if (!result.hasText) {
    return result.segments.map((s) => `${clock(s.start)} - ${clock(s.end)}  ${s.speaker}\n`).join('');
  }
  if (!result.hasSpeakers) return result.segments.map((s) => `${s.text.trim()}\n`).join('');
  const paragraphs = [];
  for (const s of result.segments) {
    const last = paragraphs[paragraphs.length - 1];
    if (last && last.speaker === s.speaker) last.texts.push(s.text.trim());
    else paragraphs.push({ speaker: s.speaker, start: s.start, texts: [s.text.trim()] });
  }
  return paragraphs.map((p) => `${p.speaker} [${clock(p.start)}]\n${p.texts.join(' ')}\n`).join('\n');
}
