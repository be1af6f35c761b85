#pragma once
// A live session's input audio buffer: the client's audio decoded, brought to
// 16 kHz, and (with turn detection) watched for speech. Utterances leave it
// whole: at the end of speech, or when committed by the client.
//
// Times are milliseconds of audio since the session's start (all audio ever
// appended, at 16 kHz). With turn detection an utterance spans from
// prefix_padding_ms before the speech began to silence_duration_ms after it
// ended, and speech_started/speech_stopped report exactly those ends. Without
// it, the buffer grows until committed or cleared.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "src/engines/live/input_format.h"
#include "src/engines/live/resampler.h"
#include "src/engines/live/voice_detector.h"

namespace orvella::live {

// server_vad's settings.
struct TurnDetection {
  double threshold = 0.5;          // 0..1: higher needs clearer speech
  std::uint32_t prefix_padding_ms = 300;
  std::uint32_t silence_duration_ms = 500;

  bool operator==(const TurnDetection&) const = default;
};

// Speech is taken to have begun once this many of the last ONSET_FRAMES
// 10 ms frames were voiced; a lone voiced frame (a click) starts nothing.
inline constexpr std::size_t ONSET_FRAMES = 10;
inline constexpr std::size_t ONSET_VOICED = 6;
// An utterance that goes on this long is cut, and the next begins there.
inline constexpr std::uint32_t MAX_UTTERANCE_MS = 30'000;

struct SpeechStarted {
  std::uint64_t audio_start_ms;
};
struct Utterance {
  std::uint64_t audio_start_ms;
  std::uint64_t audio_end_ms;
  std::vector<float> samples;  // 16 kHz
};
// speech_stopped, with the utterance it ended.
struct SpeechStopped {
  Utterance utterance;
};
using BufferEvent = std::variant<SpeechStarted, SpeechStopped>;

// The aggressiveness of the voice detector for a threshold.
int aggressiveness_for(double threshold) noexcept;

class InputBuffer {
 public:
  static Result<InputBuffer, std::string> create(InputFormat format, std::optional<TurnDetection> turns);

  // Decodes, resamples and watches the audio; the events it caused, in order.
  std::vector<BufferEvent> append(std::span<const std::uint8_t> bytes);
  // Everything buffered as one utterance (ending speech in progress); none
  // when the buffer is empty.
  std::optional<Utterance> commit();
  void clear();

  // A new format or turn detection: whatever is buffered is dropped first.
  Result<void, std::string> reconfigure(InputFormat format, std::optional<TurnDetection> turns);

  bool in_speech() const noexcept { return in_speech_; }
  // The speech so far while in speech (for partial text), else empty.
  std::span<const float> speech_so_far() const;
  std::uint64_t speech_start_ms() const noexcept { return ms(speech_start_); }
  // Milliseconds of audio the buffer holds now.
  double buffered_ms() const noexcept { return samples_.size() / 16.0; }
  // Milliseconds of audio appended since the session began.
  std::uint64_t total_ms() const noexcept { return ms(total_samples_); }

 private:
  InputBuffer(InputFormat format, std::optional<TurnDetection> turns, Resampler resampler);
  static std::uint64_t ms(std::uint64_t sample) noexcept { return sample / 16; }
  void take(std::span<const float> samples, std::vector<BufferEvent>& events);
  void frame_decided(bool voiced, std::vector<BufferEvent>& events);
  Utterance cut(std::uint64_t end);
  void trim_before_speech();

  Decoder decoder_;
  Resampler resampler_;
  std::optional<TurnDetection> turns_;
  std::optional<VoiceDetector> detector_;
  std::vector<float> samples_;        // the buffer: session samples [base_, base_ + size)
  std::uint64_t base_ = 0;
  std::uint64_t total_samples_ = 0;   // samples ever taken (session time)
  std::uint64_t decided_ = 0;         // session samples the detector has seen, whole frames
  std::vector<bool> recent_;          // the last ONSET_FRAMES decisions, oldest first
  bool in_speech_ = false;
  std::uint64_t speech_start_ = 0;    // session sample where the utterance (with padding) begins
  std::uint64_t silent_frames_ = 0;   // voiceless frames since the last voiced one, in speech
  std::uint64_t floor_ = 0;           // no utterance begins before this (the last one's end)
};

}  // namespace orvella::live
