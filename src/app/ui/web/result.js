// One shape for the three answers the page can receive:
//   /transcribe: text segments, no speakers;
//   /diarize:    speaker segments, no text;
//   /inference:  text segments, each with a speaker label.
//
// {
//   hasText, hasSpeakers,
//   segments: [{ start, end, text, speaker, words }]  // what the list shows
//   turns:    [{ start, end, speaker }]               // what the timeline draws
//   speakers: ['Speaker 1', ...]                      // in number order
//   duration                                         // seconds, last end
// }

const UNKNOWN_SPEAKER = 'Speaker ?';

export function readResult(endpoint, answer, wordTiming) {
  if (endpoint === '/diarize') return fromDiarization(answer);
  const withSpeakers = endpoint === '/inference';
  const segments = (answer.segments || []).map((s) => ({
    start: s.start,
    end: s.end,
    text: s.text,
    speaker: withSpeakers ? s.speaker : null,
    // Without word timing the server still sends one "word": the sentence.
    words: wordTiming && Array.isArray(s.words) ? s.words : [],
  }));
  const turns = withSpeakers ? joinTurns(segments.filter((s) => s.speaker && s.speaker !== UNKNOWN_SPEAKER)) : [];
  return finish({ hasText: true, hasSpeakers: withSpeakers, segments, turns });
}

function fromDiarization(answer) {
  const segments = (answer.segments || []).map((s) => ({
    start: s.start, end: s.end, text: '', speaker: s.speaker_name || `Speaker ${s.speaker}`, words: [],
  }));
  return finish({ hasText: false, hasSpeakers: true, segments, turns: segments.map(({ start, end, speaker }) => ({ start, end, speaker })) });
}

// Neighbouring segments of one speaker become one turn on the timeline.
function joinTurns(segments) {
  const turns = [];
  for (const { start, end, speaker } of segments) {
    const last = turns[turns.length - 1];
    if (last && last.speaker === speaker && start - last.end < 0.5) last.end = Math.max(last.end, end);
    else turns.push({ start, end, speaker });
  }
  return turns;
}

function finish(result) {
  const names = new Set(result.segments.map((s) => s.speaker).filter(Boolean));
  result.speakers = [...names].sort(bySpeakerNumber);
  result.duration = result.segments.reduce((max, s) => Math.max(max, s.end), 0);
  return result;
}

function bySpeakerNumber(a, b) {
  const n = (label) => {
    const m = /(\d+)$/.exec(label);
    return m ? Number(m[1]) : Number.MAX_SAFE_INTEGER;
  };
  return n(a) - n(b) || a.localeCompare(b);
}

// A colour slot (0..7) per speaker, fixed by its place in result.speakers.
export function colourSlots(speakers) {
  return new Map(speakers.map((name, i) => [name, i % 8]));
}
