// Live transcription's audio path: G.711 expansion, resampling to 16 kHz and
// the input buffer's turn detection on espeak-ng speech.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "src/engines/live/input_buffer.h"
#include "src/engines/live/input_format.h"
#include "src/engines/live/resampler.h"
#include "tests/support/speech.h"

namespace orvella::live {
namespace {

// ITU-T G.711's code points at the ends and the middle of each law's range.
TEST(G711, ExpandsTheLawsCodePoints) {
  struct Case {
    std::uint8_t code;
    std::int16_t mulaw;
    std::int16_t alaw;
  };
  const std::vector<Case> cases = {
      {0xFF, 0, 848}, {0x7F, 0, -848}, {0x80, 32124, 5504}, {0x00, -32124, -5504},
      {0xD5, 716, 8}, {0x55, -716, -8}, {0xAA, 5372, 32256}, {0x2A, -5372, -32256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(mulaw_to_linear(c.code), c.mulaw);
    EXPECT_EQ(alaw_to_linear(c.code), c.alaw);
  }
}

std::string pcm16(const std::vector<float>& samples) {
  std::string bytes;
  for (float s : samples) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f)));
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  return bytes;
}

std::span<const std::uint8_t> as_bytes(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(Decoder, KeepsAByteOfASampleSplitBetweenPieces) {
  Decoder decoder({Encoding::Pcm16, 16000});
  const std::string bytes = pcm16({0.5f, -0.25f});
  auto first = decoder.decode(as_bytes(bytes.substr(0, 3)));
  EXPECT_TRUE(decoder.partial_sample());
  auto second = decoder.decode(as_bytes(bytes.substr(3)));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NEAR(first[0], 0.5f, 1e-4);
  EXPECT_NEAR(second[0], -0.25f, 1e-4);
}

// A tone keeps its frequency and level through the resampler, and a piece
// gives the ratio's share of samples once flushed, however it was cut.
TEST(Resampler, BringsEachRateTo16kHzCleanly) {
  for (std::uint32_t rate : {24000u, 8000u, 16000u}) {
    SCOPED_TRACE(rate);
    auto resampler = Resampler::create(rate);
    ASSERT_TRUE(resampler) << resampler.error();
    const double frequency = 1000.0;
    std::vector<float> tone(rate);  // one second
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
    std::vector<float> out;
    for (std::size_t at = 0; at < tone.size(); at += 480) {
      auto piece = resampler->process(std::span<const float>(tone).subspan(at, std::min<std::size_t>(480, tone.size() - at)));
      out.insert(out.end(), piece.begin(), piece.end());
    }
    auto tail = resampler->flush();
    out.insert(out.end(), tail.begin(), tail.end());
    ASSERT_EQ(out.size(), 16000u);
    // Against the ideal tone at 16 kHz, away from the edges.
    double error = 0.0;
    double power = 0.0;
    for (std::size_t i = 800; i < 15200; ++i) {
      const double ideal = 0.5 * std::sin(2 * std::numbers::pi * frequency * i / 16000.0);
      error += (out[i] - ideal) * (out[i] - ideal);
      power += ideal * ideal;
    }
    EXPECT_LT(10 * std::log10(error / power), -60.0) << "signal-to-error ratio too low";
  }
}

std::vector<float> to_float(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (auto s : samples) out.push_back(s / 32768.0f);
  return out;
}

// Two sentences with a pause: two utterances, each from the padding before
// the speech to the silence after it, at the times speech_started and
// speech_stopped report.
TEST(InputBuffer, FindsEachUtteranceWithItsPaddingAndSilence) {
  auto first = testing::speak(testing::LOW_VOICE, "The quick brown fox jumps over the lazy dog");
  auto second = testing::speak(testing::HIGH_VOICE, "Please call me back tomorrow");
  ASSERT_FALSE(first.empty()) << "espeak-ng and sox are needed";
  std::vector<float> audio(16000, 0.0f);
  const auto first_at = audio.size();
  auto speech = to_float(first);
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.resize(audio.size() + 24000, 0.0f);
  const auto second_at = audio.size();
  speech = to_float(second);
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.resize(audio.size() + 24000, 0.0f);

  auto buffer = InputBuffer::create({Encoding::Pcm16, 16000}, TurnDetection{0.5, 300, 500});
  ASSERT_TRUE(buffer);
  std::vector<std::uint64_t> starts;
  std::vector<Utterance> utterances;
  const std::string bytes = pcm16(audio);
  for (std::size_t at = 0; at < bytes.size(); at += 640) {
    for (auto& event : buffer->append(as_bytes(bytes.substr(at, 640)))) {
      if (auto* started = std::get_if<SpeechStarted>(&event)) starts.push_back(started->audio_start_ms);
      if (auto* stopped = std::get_if<SpeechStopped>(&event)) utterances.push_back(std::move(stopped->utterance));
    }
  }
  ASSERT_EQ(utterances.size(), 2u);
  ASSERT_EQ(starts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& u = utterances[i];
    EXPECT_EQ(u.audio_start_ms, starts[i]);
    EXPECT_EQ(u.samples.size(), (u.audio_end_ms - u.audio_start_ms) * 16);
  }
  const auto spoken_ms = [](std::size_t at) { return static_cast<std::int64_t>(at / 16); };
  // The padding lies before the speech (espeak-ng begins with a little quiet of its own).
  EXPECT_NEAR(static_cast<std::int64_t>(utterances[0].audio_start_ms), spoken_ms(first_at) - 300 + 100, 150);
  EXPECT_NEAR(static_cast<std::int64_t>(utterances[1].audio_start_ms), spoken_ms(second_at) - 300 + 100, 150);
  EXPECT_GT(utterances[0].audio_end_ms, spoken_ms(first_at + first.size()) - 100);
  EXPECT_LT(utterances[0].audio_end_ms, spoken_ms(second_at));
  EXPECT_FALSE(buffer->in_speech());
  EXPECT_LE(buffer->buffered_ms(), 400.0 + 10.0 * ONSET_FRAMES);
}

// Without turn detection the buffer holds everything until committed or
// cleared, and a commit takes it whole.
TEST(InputBuffer, WithoutTurnDetectionCommitTakesEverythingAndClearDropsIt) {
  auto buffer = InputBuffer::create({Encoding::Pcm16, 24000}, std::nullopt);
  ASSERT_TRUE(buffer);
  const std::string second_of_audio = pcm16(std::vector<float>(24000, 0.1f));
  EXPECT_TRUE(buffer->append(as_bytes(second_of_audio)).empty());
  buffer->clear();
  EXPECT_FALSE(buffer->commit());
  buffer->append(as_bytes(second_of_audio));
  buffer->append(as_bytes(second_of_audio));
  auto utterance = buffer->commit();
  ASSERT_TRUE(utterance);
  EXPECT_EQ(utterance->audio_start_ms, 1000u);
  EXPECT_EQ(utterance->audio_end_ms, 3000u);
  EXPECT_EQ(utterance->samples.size(), 32000u);
  EXPECT_EQ(buffer->buffered_ms(), 0.0);
}

}  // namespace
}  // namespace orvella::live
