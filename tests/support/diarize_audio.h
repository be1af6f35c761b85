#pragma once
// Recordings for the diarization and combined-inference black-box tests:
// synthetic speech from espeak-ng (resampled by sox to 16 kHz mono), pauses
// and short tones laid end to end, then written as a 16-bit PCM WAV image.
//
//   Recording talk;
//   talk.pause(0.5);
//   if (!talk.say(LOW_VOICE, "Good morning everyone.")) GTEST_SKIP() << "no espeak-ng";
//   talk.pause(1.0);
//   auto form = multipart_body({{.name = "file", .filename = "talk.wav", .content = talk.wav()}});
//
// A 16 kHz mono upload is what the server reads without converting it, so the
// samples written here are exactly the samples the engines see.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/multipart.h"
#include "tests/support/speech.h"

namespace orvella::testing {

inline constexpr std::uint32_t SPEECH_RATE = 16000;

// A sine tone: `count` samples of the given peak amplitude and period.
std::vector<std::int16_t> tone(std::size_t count, double amplitude, double period_samples);

// RIFF/WAVE bytes: 16-bit PCM, one channel.
std::string wav_bytes(std::span<const std::int16_t> samples, std::uint32_t rate = SPEECH_RATE);

class Recording;

// The opening of a meeting: `turns` lines (at most four) alternating between
// LOW_VOICE and HIGH_VOICE, after half a second of silence and each followed
// by a second of it. nullopt when the speech could not be synthesized.
std::optional<Recording> two_voices_in_turns(std::size_t turns);

class Recording {
 public:
  struct Turn {
    std::string voice;
    double start = 0.0;  // seconds
    double end = 0.0;
  };

  // Appends the spoken text and remembers where it lies. False (and nothing
  // appended) when the speech could not be synthesized.
  bool say(std::string_view voice, std::string_view text);
  void pause(double seconds);
  void append(std::span<const std::int16_t> samples);

  const std::vector<std::int16_t>& samples() const { return samples_; }
  const std::vector<Turn>& turns() const { return turns_; }
  std::size_t size() const { return samples_.size(); }
  double seconds() const { return static_cast<double>(samples_.size()) / SPEECH_RATE; }
  std::string wav() const { return wav_bytes(samples_); }

  // The voice of the turn that contains `time`, or "" in a pause.
  std::string voice_at(double time) const;

 private:
  std::vector<std::int16_t> samples_;
  std::vector<Turn> turns_;
};

// The recording as a form's file part, a WAV file of this name.
inline FormPart audio_part(const Recording& recording, std::string name = "meeting.wav") {
  return {.name = "file", .filename = std::move(name), .content = recording.wav(), .content_type = "audio/wav"};
}

}  // namespace orvella::testing
