#pragma once
// Subtitles from a transcription: sentence segments become cues, written as
// SRT or WebVTT.
//
// A cue holds at most MAX_CUE_LINES lines of at most MAX_LINE_CHARS
// characters (Unicode code points) and lasts at most MAX_CUE_SECONDS. A
// sentence that fits stays one cue; a longer one is split between words,
// using the word times for the cue times. A word glued to the one before it
// (punctuation, a leading apostrophe: the segment text's own spacing rule)
// never starts a line or a cue. A single word beyond the limits gets a cue or
// line of its own rather than being cut.
//
//   auto cues = build_cues(result.segments);
//   std::string srt = to_srt(cues);   // 1, 2, ... ; 00:00:01,250 --> ...
//   std::string vtt = to_vtt(cues);   // WEBVTT header; 00:00:01.250 --> ...

#include <span>
#include <string>
#include <vector>

#include "src/engines/transcriber/result.h"

namespace orvella::openai {

inline constexpr double MAX_CUE_SECONDS = 7.0;
inline constexpr std::size_t MAX_LINE_CHARS = 42;
inline constexpr std::size_t MAX_CUE_LINES = 2;

struct Cue {
  double start = 0.0;  // seconds
  double end = 0.0;
  std::vector<std::string> lines;  // never empty, no line breaks inside

  bool operator==(const Cue&) const = default;
};

// Cues in time order, one or more per segment; segments without text give
// none. A segment without words is one unit: its text at its times.
std::vector<Cue> build_cues(std::span<const transcriber::Segment> segments);

// "HH:MM:SS,mmm" and "HH:MM:SS.mmm" (milliseconds rounded half away from
// zero; hours keep growing past 99; negative times read as 0).
std::string srt_time(double seconds);
std::string vtt_time(double seconds);

// SubRip: cues numbered from 1, each followed by a blank line. Empty for no cues.
std::string to_srt(std::span<const Cue> cues);
// WebVTT: the "WEBVTT" header and a blank line, then the cues, each followed
// by a blank line; "&", "<" and ">" in the text are written as entities.
std::string to_vtt(std::span<const Cue> cues);

}  // namespace orvella::openai
