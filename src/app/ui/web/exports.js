// The downloads: plain text, SRT and WebVTT, built from the page's reading
// of the answer (result.js). JSON is the server's answer as received.

import { clock, subtitleClock } from './time.js';

// Speakers under the names given on the page (label -> name); the others
// keep their label.
function named(result, names = new Map()) {
  const name = (label) => (label ? names.get(label) || label : label);
  return { ...result, segments: result.segments.map((s) => ({ ...s, speaker: name(s.speaker) })) };
}

// One cue's text on one line: subtitle files end a cue at a blank line.
function cueText(segment) {
  const text = (segment.text || '').replace(/\s+/g, ' ').trim();
  if (!segment.speaker) return text;
  return text === '' ? segment.speaker : `${segment.speaker}: ${text}`;
}

export function toSrt(result, names) {
  return named(result, names).segments
    .map((s, i) => `${i + 1}\n${subtitleClock(s.start, ',')} --> ${subtitleClock(s.end, ',')}\n${cueText(s)}\n`)
    .join('\n');
}

// The server's JSON answer with the speakers renamed: "speaker" of each
// segment (and word) of a combined answer, "speaker_name" of each segment of
// a speakers-only answer (whose "speaker" is a number).
export function toJson(answerText, names = new Map()) {
  if (names.size === 0) return answerText;
  const answer = JSON.parse(answerText);
  for (const s of answer.segments || []) {
    if (typeof s.speaker === 'number') {
      const label = s.speaker_name || `Speaker ${s.speaker}`;
      if (names.has(label)) s.speaker_name = names.get(label);
    } else if (names.has(s.speaker)) {
      s.speaker = names.get(s.speaker);
    }
    for (const w of Array.isArray(s.words) ? s.words : []) {
      if (w.speaker && names.has(w.speaker)) w.speaker = names.get(w.speaker);
    }
  }
  return JSON.stringify(answer);
}

function escapeVtt(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function toVtt(result, names) {
  const cues = named(result, names).segments.map((s) => {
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
export function toText(original, names) {
  const result = named(original, names);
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
