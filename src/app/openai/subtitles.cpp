#include "src/app/openai/subtitles.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace orvella::openai {
namespace {

// A stretch of text that is never broken: a word and the words glued to it.
struct Unit {
  std::string text;
  double start = 0.0;
  double end = 0.0;
};

bool is_ascii_punctuation(char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

// The segment text's spacing rule (join_segment_text): a word gets a space
// before it unless it is empty, only ASCII punctuation, or starts with an
// apostrophe. Such a word is glued to the previous one.
bool glued_to_previous(std::string_view word) {
  if (word.empty() || word.front() == '\'') return true;
  for (char c : word)
    if (!is_ascii_punctuation(c)) return false;
  return true;
}

// Line breaks inside a word would end a cue early in both formats.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

std::vector<Unit> units_of(const transcriber::Segment& segment) {
  std::vector<Unit> units;
  if (segment.words.empty()) {
    units.push_back({one_line(segment.text), segment.start, segment.end});
    return units;
  }
  for (const auto& word : segment.words) {
    if (!units.empty() && glued_to_previous(word.word)) {
      units.back().text += one_line(word.word);
      units.back().end = word.end;
    } else {
      units.push_back({one_line(word.word), word.start, word.end});
    }
  }
  return units;
}

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::int64_t milliseconds(double seconds) {
  if (!(seconds > 0.0)) return 0;
  return static_cast<std::int64_t>(std::llround(seconds * 1000.0));
}

// Whole milliseconds, so that times rounded to hundredths compare exactly.
bool longer_than_allowed(double start, double end) {
  return milliseconds(end) - milliseconds(start) > static_cast<std::int64_t>(MAX_CUE_SECONDS * 1000.0);
}

class CueBuilder {
 public:
  explicit CueBuilder(std::vector<Cue>& out) : out_(out) {}

  void add(const Unit& unit) {
    if (unit.text.empty()) return;
    if (open_ && !fits(unit)) close();
    if (!open_) {
      cue_ = Cue{unit.start, unit.end, {unit.text}};
      open_ = true;
      return;
    }
    auto& line = cue_.lines.back();
    if (char_count(line) + 1 + char_count(unit.text) <= MAX_LINE_CHARS) {
      line += ' ';
      line += unit.text;
    } else {
      cue_.lines.push_back(unit.text);
    }
    cue_.end = unit.end;
  }

  void close() {
    if (open_) out_.push_back(std::move(cue_));
    open_ = false;
  }

 private:
  bool fits(const Unit& unit) const {
    if (longer_than_allowed(cue_.start, unit.end)) return false;
    if (char_count(cue_.lines.back()) + 1 + char_count(unit.text) <= MAX_LINE_CHARS) return true;
    return cue_.lines.size() < MAX_CUE_LINES;
  }

  std::vector<Cue>& out_;
  Cue cue_;
  bool open_ = false;
};

std::string cue_time(double seconds, char separator) {
  const auto ms = milliseconds(seconds);
  return fmt::format("{:02}:{:02}:{:02}{}{:03}", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, separator,
                     ms % 1000);
}

std::string vtt_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<Cue> build_cues(std::span<const transcriber::Segment> segments) {
  std::vector<Cue> cues;
  CueBuilder builder(cues);
  for (const auto& segment : segments) {
    for (const auto& unit : units_of(segment)) builder.add(unit);
    builder.close();  // a cue never spans two sentences
  }
  return cues;
}

std::string srt_time(double seconds) { return cue_time(seconds, ','); }
std::string vtt_time(double seconds) { return cue_time(seconds, '.'); }

std::string to_srt(std::span<const Cue> cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    out += fmt::format("{}\n{} --> {}\n", i + 1, srt_time(cues[i].start), srt_time(cues[i].end));
    for (const auto& line : cues[i].lines) out += line + '\n';
    out += '\n';
  }
  return out;
}

std::string to_vtt(std::span<const Cue> cues) {
  std::string out = "WEBVTT\n\n";
  for (const auto& cue : cues) {
    out += fmt::format("{} --> {}\n", vtt_time(cue.start), vtt_time(cue.end));
    for (const auto& line : cue.lines) out += vtt_escaped(line) + '\n';
    out += '\n';
  }
  return out;
}

}  // namespace orvella::openai
