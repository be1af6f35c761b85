/*
 * Builds 16 kHz mono test recordings. Recording keeps a growing sample buffer plus the time span
 * of each synthesized line, and two_voices_in_turns strings alternating lines and silences into
 * one recording. Times come from the sample count, so a turn's start is read before its samples
 * are appended and its end after.
 */
#include "tests/support/diarize_audio.h"

#include <cmath>
#include <iterator>
#include <numbers>
#include <utility>

#include "tests/support/audio_fixtures.h"

namespace orvella::testing {

std::vector<std::int16_t> tone(std::size_t count, double amplitude, double period_samples) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / period_samples;
    // The phase advances 2π per period_samples; with a period of 16, sample 4 sits at the sine's
    // peak and gets the full amplitude.
    samples[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
  }
  return samples;
}

std::string wav_bytes(std::span<const std::int16_t> samples, std::uint32_t rate) {
  return pcm16_wav(samples, rate);
}

bool Recording::say(std::string_view voice, std::string_view text) {
  const auto speech = speak(voice, text);
  // An empty synthesis returns before anything changes, so no turn is ever recorded without
  // samples.
  if (speech.empty()) return false;
  const double start = seconds();
  append(speech);
  turns_.push_back({std::string(voice), start, seconds()});
  return true;
}

void Recording::pause(double seconds) {
  // Seconds are rounded to whole samples; 0.5 s adds 8,000 zeros.
  samples_.insert(samples_.end(), static_cast<std::size_t>(std::lround(seconds * SPEECH_RATE)), 0);
}

void Recording::append(std::span<const std::int16_t> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::string Recording::voice_at(double time) const {
  for (const auto& turn : turns_) {
    // Both bounds are inclusive, and the first matching turn wins.
    if (time >= turn.start && time <= turn.end) return turn.voice;
  }
  return {};
}

std::optional<Recording> two_voices_in_turns(std::size_t turns) {
  const std::pair<std::string_view, std::string_view> lines[] = {
      {LOW_VOICE, "Good morning everyone, welcome to the weekly meeting."},
      {HIGH_VOICE, "Thanks, it is good to be here with all of you."},
      {LOW_VOICE, "Let us begin with the first item on the agenda."},
      {HIGH_VOICE, "I have prepared a short report about the budget."},
  };
  Recording talk;
  talk.pause(0.5);
  for (std::size_t i = 0; i < turns && i < std::size(lines); ++i) {
    // Any line that cannot be synthesized gives nullopt for the whole recording.
    if (!talk.say(lines[i].first, lines[i].second)) return std::nullopt;
    talk.pause(1.0);
  }
  return talk;
}

}  // namespace orvella::testing
