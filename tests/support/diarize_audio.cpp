#include "tests/support/diarize_audio.h"

#include <cmath>
#include <iterator>
#include <utility>
#include <numbers>

namespace orvella::testing {
namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::vector<std::int16_t> tone(std::size_t count, double amplitude, double period_samples) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / period_samples;
    samples[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
  }
  return samples;
}

std::string wav_bytes(std::span<const std::int16_t> samples, std::uint32_t rate) {
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  put32(out, 36 + data_size);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 1);  // one channel
  put32(out, rate);
  put32(out, rate * 2);  // bytes per second
  put16(out, 2);         // bytes per frame
  put16(out, 16);        // bits per sample
  out += "data";
  put32(out, data_size);
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

bool Recording::say(std::string_view voice, std::string_view text) {
  const auto speech = speak(voice, text);
  if (speech.empty()) return false;
  const double start = seconds();
  append(speech);
  turns_.push_back({std::string(voice), start, seconds()});
  return true;
}

void Recording::pause(double seconds) {
  samples_.insert(samples_.end(), static_cast<std::size_t>(std::lround(seconds * SPEECH_RATE)), 0);
}

void Recording::append(std::span<const std::int16_t> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::string Recording::voice_at(double time) const {
  for (const auto& turn : turns_) {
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
    if (!talk.say(lines[i].first, lines[i].second)) return std::nullopt;
    talk.pause(1.0);
  }
  return talk;
}

}  // namespace orvella::testing
