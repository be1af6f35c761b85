// How POST /transcribe cuts long recordings, against the real binary, real
// ffmpeg and the generated recognizer: exact 240-second chunks (answers
// unchanged), other chunk lengths (--chunk-seconds), and cuts moved into
// pauses (the default, or --chunk-at-silence).
//
// The generated recognizer emits the cycle "Hello", "world", "." on loud
// encoder frames (80 ms apart) and nothing on quiet ones.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ostream>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;

constexpr std::string_view ENGINE = "orvella::transcriber::engine";

// Ten minutes with a sentence early in each default chunk and a burst over
// the 480-second boundary (encoder frame 6000), which the cut splits.
WavSpec ten_minutes() {
  return {.seconds = 600.0,
          .sample_bursts = {loud_encoder_frames(126, 3), loud_encoder_frames(3010, 6), loud_encoder_frames(5998, 4),
                            loud_encoder_frames(7000, 5)}};
}

// The answers of the server before chunk lengths could be chosen, with
// mask_timings applied.
const std::string TEN_MINUTES_WORDS =
    R"({"full_text":"Hello world. Hello world. Hello world. Hello world. Hello world. Hello world. Hello","segments":[{"text":"Hello world.","start":10.08,"end":10.25,"words":[{"word":"Hello","start":10.08,"end":10.16},{"word":"world","start":10.16,"end":10.24},{"word":".","start":10.24,"end":10.25}]},)"
    R"({"text":"Hello world.","start":240.8,"end":241.04,"words":[{"word":"Hello","start":240.8,"end":240.88},{"word":"world","start":240.88,"end":240.96},{"word":".","start":240.96,"end":241.04}]},)"
    R"({"text":"Hello world.","start":241.04,"end":479.84,"words":[{"word":"Hello","start":241.04,"end":241.12},{"word":"world","start":241.12,"end":241.2},{"word":".","start":241.2,"end":479.84}]},)"
    R"({"text":"Hello world.","start":479.84,"end":480.01,"words":[{"word":"Hello","start":479.84,"end":479.92},{"word":"world","start":479.92,"end":480.0},{"word":".","start":480.0,"end":480.01}]},)"
    R"({"text":"Hello world.","start":480.0,"end":560.08,"words":[{"word":"Hello","start":480.0,"end":480.08},{"word":"world","start":480.08,"end":560.0},{"word":".","start":560.0,"end":560.08}]},)"
    R"({"text":"Hello world.","start":560.08,"end":560.32,"words":[{"word":"Hello","start":560.08,"end":560.16},{"word":"world","start":560.16,"end":560.24},{"word":".","start":560.24,"end":560.32}]},)"
    R"({"text":"Hello","start":560.32,"end":560.33,"words":[{"word":"Hello","start":560.32,"end":560.33}]}])"
    R"(,"language":"auto","language_probability":1.0,"duration":560.33,"runtime":{"transcription":{"load_time":T,"transcription_time":T,"total_time":T,"model":"nvidia/parakeet-tdt-0.6b-v3-onnx","chunks":3}}})";
const std::string TEN_MINUTES_SENTENCES =
    R"({"full_text":"Hello world. Hello world. Hello world. Hello world. Hello world. Hello world. Hello","segments":[{"text":"Hello world.","start":10.08,"end":10.25,"words":[{"word":"Hello world.","start":10.08,"end":10.25}]},)"
    R"({"text":"Hello world.","start":240.8,"end":241.04,"words":[{"word":"Hello world.","start":240.8,"end":241.04}]},)"
    R"({"text":"Hello world.","start":241.04,"end":479.84,"words":[{"word":"Hello world.","start":241.04,"end":479.84}]},)"
    R"({"text":"Hello world.","start":479.84,"end":480.01,"words":[{"word":"Hello world.","start":479.84,"end":480.01}]},)"
    R"({"text":"Hello world.","start":480.0,"end":560.08,"words":[{"word":"Hello world.","start":480.0,"end":560.08}]},)"
    R"({"text":"Hello world.","start":560.08,"end":560.32,"words":[{"word":"Hello world.","start":560.08,"end":560.32}]},)"
    R"({"text":"Hello","start":560.32,"end":560.33,"words":[{"word":"Hello","start":560.32,"end":560.33}]}])"
    R"(,"language":"auto","language_probability":1.0,"duration":560.33,"runtime":{"transcription":{"load_time":T,"transcription_time":T,"total_time":T,"model":"nvidia/parakeet-tdt-0.6b-v3-onnx","chunks":3}}})";

// Exact cuts, as before cuts in pauses were the default, give the answers of old.
TEST(TranscribeExactCuts, AnswersAreUnchanged) {
  AudioFixtures audio;
  const auto upload = read_bytes(audio.wav("ten_minutes.wav", ten_minutes()));
  const std::vector<std::string> setups[] = {{"--chunk-at-silence=false"},
                                             {"--chunk-seconds", "240", "--chunk-at-silence=false"}};
  for (const auto& extra_args : setups) {
    SCOPED_TRACE(extra_args.size() == 1 ? "exact cuts" : "--chunk-seconds 240, exact cuts");
    TranscribeServer server({.extra_args = extra_args});
    ASSERT_TRUE(server.ready()) << server.process().stderr_text();
    for (const bool words : {true, false}) {
      auto [reply, log] = server.transcribe(
          {file_part("ten_minutes.wav", upload), form_field("word_timestamps", words ? "true" : "false")});
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(mask_timings(reply.body), words ? TEN_MINUTES_WORDS : TEN_MINUTES_SENTENCES);
    }
  }
}

std::string fmt_chunk_line(int number, double from, double to) {
  return fmt::format("Created chunk {}: {:.1f}s - {:.1f}s", number, from, to);
}

std::vector<Timed> words_of(const json& body) {
  std::vector<Timed> words;
  for (const auto& segment : body["segments"]) {
    for (const auto& w : segment["words"]) words.push_back({w["word"], w["start"], w["end"]});
  }
  return words;
}

// The engine's lines about chunking, in order.
std::vector<std::string> chunk_lines(const std::string& log) {
  std::vector<std::string> lines;
  for (const auto& message : log_messages(log, ENGINE)) {
    if (message.find(", using chunked processing") != std::string::npos || message.rfind("Created chunk ", 0) == 0 ||
        (message.rfind("Chunk ", 0) == 0 && message.find(" ends at ") != std::string::npos))
      lines.push_back(message);
  }
  return lines;
}

TEST(TranscribeChunkSeconds, SixtySecondsGiveTenChunksInFileTime) {
  AudioFixtures audio;
  // 60 s is exactly 750 encoder frames: one sentence 10 s into each chunk.
  WavSpec recording{.seconds = 600.0};
  std::vector<std::string> expected_lines = {"Audio duration 600.0s exceeds 60s, using chunked processing"};
  std::vector<Timed> expected_words;
  for (int k = 0; k < 10; ++k) {
    recording.sample_bursts.push_back(loud_encoder_frames(750 * k + 126, 3));
    expected_lines.push_back(fmt_chunk_line(k + 1, 60.0 * k, 60.0 * (k + 1)));
    const double at = 60.0 * k + 10.08;
    expected_words.push_back({"Hello", at, at + 0.08});
    expected_words.push_back({"world", at + 0.08, at + 0.16});
    expected_words.push_back({".", at + 0.16, at + 0.17});
  }
  TranscribeServer server({.extra_args = {"--chunk-seconds", "60", "--chunk-at-silence=false"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  auto [reply, log] = server.transcribe(
      {file_part("ten_minutes.wav", read_bytes(audio.wav("ten_minutes.wav", recording))), form_field("word_timestamps", "true")});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body["runtime"]["transcription"]["chunks"].get<std::uint64_t>(), 10u);
  const auto words = words_of(body);
  ASSERT_EQ(words.size(), expected_words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].text, expected_words[i].text) << i;
    EXPECT_NEAR(words[i].start, expected_words[i].start, 1e-9) << words[i];
    EXPECT_NEAR(words[i].end, expected_words[i].end, 1e-9) << words[i];
  }
  EXPECT_EQ(body["duration"].get<double>(), 550.25);
  EXPECT_EQ(chunk_lines(log), expected_lines) << log;
}

// Speech-like sound everywhere: 0.3 s words of loud noise, 0.1 s of quiet
// noise between them, and one second of digital silence 5 s before each
// nominal boundary (that is, 5 s before the previous cut plus the chunk
// length), so the cuts fall on whole seconds.
struct PausedSpeech {
  WavSpec recording;
  std::vector<double> pauses;  // middles of the pauses
};

PausedSpeech paused_speech(double seconds, double chunk_seconds) {
  PausedSpeech out{.recording = {.seconds = seconds}, .pauses = {}};
  out.recording.bursts.push_back({.start = 0.0, .seconds = seconds, .amplitude = 0.05});
  for (double at = 0.0; at + 0.3 <= seconds; at += 0.4) out.recording.bursts.push_back({.start = at, .seconds = 0.3});
  for (double cut = chunk_seconds - 5.0; cut + 5.0 < seconds; cut += chunk_seconds - 5.0) {
    out.pauses.push_back(cut);
    out.recording.bursts.push_back({.start = cut - 0.5, .seconds = 1.0, .amplitude = 0.0});
  }
  return out;
}

TEST(TranscribeChunkAtSilence, CutsFallInThePausesAndSplitNoWord) {
  AudioFixtures audio;
  struct Case {
    double seconds;
    std::vector<std::string> extra_args;
    double chunk_seconds;
  };
  const Case cases[] = {
      {240.0, {"--chunk-seconds", "60", "--chunk-at-silence"}, 60.0},
      {600.0, {}, 240.0},  // the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s in chunks of " + std::to_string(c.chunk_seconds) + " s");
    const auto speech = paused_speech(c.seconds, c.chunk_seconds);
    const double search = 0.2 * c.chunk_seconds;
    std::vector<std::string> expected_lines = {
        fmt::format("Audio duration {:.1f}s exceeds {}s, using chunked processing", c.seconds, c.chunk_seconds)};
    std::vector<double> starts = {0.0};
    for (std::size_t k = 0; k < speech.pauses.size(); ++k) {
      const double nominal = starts.back() + c.chunk_seconds;
      expected_lines.push_back(fmt::format("Chunk {} ends at {:.2f}s, the quietest 100 ms in {:.2f}s - {:.2f}s", k + 1,
                                           speech.pauses[k], nominal - search, nominal));
      starts.push_back(speech.pauses[k]);
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const double end = k + 1 < starts.size() ? starts[k + 1] : c.seconds;
      expected_lines.push_back(fmt_chunk_line(static_cast<int>(k + 1), starts[k], end));
    }

    TranscribeServer server({.extra_args = c.extra_args});
    ASSERT_TRUE(server.ready()) << server.process().stderr_text();
    auto [reply, log] = server.transcribe({file_part("talk.wav", read_bytes(audio.wav("talk.wav", speech.recording))),
                                           form_field("word_timestamps", "true")});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = json::parse(reply.body);
    EXPECT_EQ(body["runtime"]["transcription"]["chunks"].get<std::uint64_t>(), starts.size());
    EXPECT_EQ(chunk_lines(log), expected_lines) << log;

    const auto words = words_of(body);
    std::vector<std::size_t> words_per_chunk(starts.size(), 0);
    for (const auto& word : words) {
      for (double cut : speech.pauses) EXPECT_FALSE(word.start < cut && cut < word.end) << word << " spans " << cut;
      for (double pause : speech.pauses) EXPECT_FALSE(std::abs(word.start - pause) < 0.45) << word << " in a pause";
      std::size_t chunk = 0;
      while (chunk + 1 < starts.size() && word.start >= starts[chunk + 1]) ++chunk;
      ++words_per_chunk[chunk];
    }
    for (std::size_t k = 0; k < starts.size(); ++k) EXPECT_GT(words_per_chunk[k], 0u) << "chunk " << k + 1;
  }
}

// By default the ten minutes above are cut in pauses: the cut at 480 s moves
// back out of the burst it went through, and every word of the recording read
// in one piece is there at its own time. (A piece may give one word more: the
// generated recognizer's search can step over a loud frame in a long piece.)
TEST(TranscribeDefaultChunks, CutsMoveIntoPausesAndKeepEveryWord) {
  AudioFixtures audio;
  const auto upload = read_bytes(audio.wav("ten_minutes.wav", ten_minutes()));
  auto word_starts = [&](const std::vector<std::string>& extra_args, std::string* log_out) {
    TranscribeServer server({.extra_args = extra_args});
    EXPECT_TRUE(server.ready()) << server.process().stderr_text();
    auto [reply, log] =
        server.transcribe({file_part("ten_minutes.wav", upload), form_field("word_timestamps", "true")});
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (log_out) *log_out = log;
    std::vector<double> starts;
    for (const auto& word : words_of(json::parse(reply.body))) starts.push_back(word.start);
    return starts;
  };
  std::string log;
  const auto chunked = word_starts({}, &log);
  const auto whole = word_starts({"--chunk-seconds", "600"}, nullptr);
  EXPECT_TRUE(std::includes(chunked.begin(), chunked.end(), whole.begin(), whole.end()))
      << ::testing::PrintToString(chunked) << " lacks words of " << ::testing::PrintToString(whole);
  const auto lines = chunk_lines(log);
  ASSERT_EQ(lines.size(), 6u) << log;
  EXPECT_EQ(lines[1].rfind("Chunk 1 ends at ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Chunk 2 ends at ", 0), 0u) << lines[2];
  EXPECT_NE(lines[2], "Chunk 2 ends at 480.00s, the quietest 100 ms in 432.00s - 480.00s");
}

}  // namespace
}  // namespace orvella::testing
