// POST /transcribe against the real binary, real ffmpeg and the generated
// recognizer: the exact answer, formats that need converting, long recordings
// cut into chunks, the cached model, and pre-loading at start-up.
//
// The generated recognizer emits the cycle "Hello", "world", "." on loud
// encoder frames (80 ms apart) and nothing on quiet ones, so a burst of noise
// over chosen frames gives a known text at known times.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;

// Runs POST /transcribe on the real binary and checks the exact JSON answers, the engine's and
// handler's log lines, how long recordings are cut into chunks, the model cache across requests
// and pre-loading at start-up. Audio comes from AudioFixtures: generated WAVs, optionally with
// loud bursts on chosen encoder frames, or ffmpeg conversions of them. Each transcribe call
// returns the HTTP reply together with a log text that the test searches by target. The
// TranscribeAnswer tests share one server started once per suite; the persist and preload tests
// start their own, because they depend on the model state that earlier requests leave behind.
constexpr std::string_view ENGINE = "orvella::transcriber::engine";
constexpr std::string_view HANDLER = "orvella::handlers::transcribe";

// Frames `first`, first+1, first+2 loud: one "Hello world." sentence.
SampleBurst sentence_at_frame(std::uint64_t first) { return loud_encoder_frames(first, 3); }

// Fixtures shared by every TranscribeAnswer test: one audio directory and one server, created in
// SetUpTestSuite and released in TearDownTestSuite.
class TranscribeAnswer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_ = std::make_unique<AudioFixtures>();
    // Exact cuts: the chunk boundaries below are the clock's.
    server_ = std::make_unique<TranscribeServer>(TranscribeServerOptions{.extra_args = {"--chunk-at-silence=false"}});
    ASSERT_TRUE(server_->ready()) << server_->process().stderr_text();
  }
  // The server is reset before the audio fixtures it was given files from.
  static void TearDownTestSuite() {
    server_.reset();
    audio_.reset();
  }

  static std::unique_ptr<AudioFixtures> audio_;
  static std::unique_ptr<TranscribeServer> server_;
};
std::unique_ptr<AudioFixtures> TranscribeAnswer::audio_;
std::unique_ptr<TranscribeServer> TranscribeAnswer::server_;

TEST_F(TranscribeAnswer, ShortUploadGivesTheExactRecord) {
  const std::string clip = read_bytes(audio_->wav("two_sentences.wav", two_sentences()));
  // The size is pinned because the handler's log line checked below quotes it in bytes.
  ASSERT_EQ(clip.size(), 32044u);
  const std::string sentences = two_sentences_answer(false);
  const std::string words = two_sentences_answer(true);
  struct Case {
    std::string name;
    std::vector<FormPart> options;
    std::string expected;
  };
  // An absent word_timestamps field and "false" must give the same sentence-level answer; "true"
  // gives the answer with words.
  const Case cases[] = {
      {"no options", {}, sentences},
      {"word_timestamps false", {form_field("word_timestamps", "false")}, sentences},
      {"word_timestamps true", {form_field("word_timestamps", "true")}, words},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FormPart> parts = {file_part("two_sentences.wav", clip)};
    parts.insert(parts.end(), c.options.begin(), c.options.end());
    auto [reply, log] = server_->transcribe(parts);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    // Timings differ on every run, so the body is compared after mask_timings and the runtime
    // numbers are checked on their own below.
    EXPECT_EQ(mask_timings(reply.body), c.expected);

    const auto timing = json::parse(reply.body)["runtime"]["transcription"];
    for (const char* key : {"load_time", "transcription_time", "total_time"}) {
      ASSERT_TRUE(timing[key].is_number_float()) << key;
      EXPECT_GE(timing[key].get<double>(), 0.0) << key;
    }
    // The total includes the transcription, so it can never be the smaller of the two.
    EXPECT_GE(timing["total_time"].get<double>(), timing["transcription_time"].get<double>());
    EXPECT_TRUE(contains(log_messages(log, HANDLER), "Transcribing file: two_sentences.wav (32044 bytes, persist_model=false)"))
        << log;
    // Without persist_model, every request ends by unloading the model.
    EXPECT_TRUE(contains(log_messages(log, ENGINE), "Unloading model after transcription to free memory")) << log;
  }
}

// Strips the recognizer's cycle from a text: what is left was not produced by it.
std::string without_cycle(std::string text) {
  // Removes every "Hello", "world", "." and space, so "Hello world. Hi" leaves "Hi".
  return std::regex_replace(text, std::regex(R"(Hello|world|\.| )"), "");
}

TEST_F(TranscribeAnswer, OtherFormatsAreConvertedFirst) {
  const auto clip = audio_->wav("source.wav", two_sentences());
  struct Case {
    std::string file_name;
    std::filesystem::path file;
    std::string converting_line;  // "" when the upload is read as it is
  };
  // Each case differs from 1 channel at 16000 Hz in channels or sample rate, so each one must log
  // the conversion with its source layout.
  const Case cases[] = {
      {"stereo.wav", audio_->convert(clip, "stereo.wav", {"-ar", "44100", "-ac", "2"}),
       "Converting audio to mono 16kHz: 2ch 44100Hz -> 1ch 16000Hz"},
      {"talk.flac", audio_->convert(clip, "talk.flac", {"-ar", "48000"}),
       "Converting audio to mono 16kHz: 1ch 48000Hz -> 1ch 16000Hz"},
      {"talk.mp3", audio_->convert(clip, "talk.mp3", {"-ar", "44100"}),
       "Converting audio to mono 16kHz: 1ch 44100Hz -> 1ch 16000Hz"},
      {"speech.wav", audio_->speech("speech.wav", "Hello world. How are you today?", "en-us"),
       "Converting audio to mono 16kHz: 1ch 22050Hz -> 1ch 16000Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto [reply, log] = server_->transcribe({file_part(c.file_name, read_bytes(c.file))});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = json::parse(reply.body);
    const auto text = body["full_text"].get<std::string>();
    EXPECT_NE(text.find("Hello world."), std::string::npos) << text;
    // An empty remainder means every character of the text came from the recognizer's cycle, so
    // conversion added no noise that it heard as words.
    EXPECT_EQ(without_cycle(text), "") << text;
    EXPECT_FALSE(body["segments"].empty());
    EXPECT_TRUE(contains(log_messages(log, ENGINE), c.converting_line)) << log;
  }
}

// Reduces each segment to text, start and end, so a whole answer can be compared to a list of
// Timed values in one check.
std::vector<Timed> segments_of(const json& body) {
  std::vector<Timed> segments;
  for (const auto& s : body["segments"]) segments.push_back({s["text"], s["start"], s["end"]});
  return segments;
}

TEST_F(TranscribeAnswer, LongRecordingsAreCutInto240SecondChunks) {
  // 240 s is exactly 3000 encoder frames, so a frame number counts from the
  // start of the file and from the start of its chunk alike. Every chunk
  // holds a burst: on a chunk of pure digital silence the generated
  // recognizer's loudness test sits on its threshold and emits text anywhere.
  struct Case {
    double seconds;
    std::vector<SampleBurst> bursts;
    std::uint64_t chunks;
    std::vector<std::string> cut_lines;  // the chunking lines of the engine, in order; none when read whole
    std::vector<Timed> segments;
  };
  // A frame lasts 0.08 s, so frame 126 starts at 10.08 s, frame 3126 at 250.08 s and frame 6250 at
  // 500.0 s. At 480.5 s, frame 6002 (480.16 s) falls after the second chunk's end and is lost.
  // Exactly 240.0 s is read whole, with no chunking lines; frame 2990 gives 239.2 s. At 240.1 s,
  // only one chunk from 0 to 240 s is created.
  const Case cases[] = {
      {600.0,
       {sentence_at_frame(126), sentence_at_frame(3126), sentence_at_frame(6250)},
       3,
       {"Audio duration 600.0s exceeds 240s, using chunked processing", "Created chunk 1: 0.0s - 240.0s",
        "Created chunk 2: 240.0s - 480.0s", "Created chunk 3: 480.0s - 600.0s"},
       {{"Hello world.", 10.08, 10.25}, {"Hello world.", 250.08, 250.25}, {"Hello world.", 500.0, 500.17}}},
      // The last half second is not transcribed, and its sentence with it.
      {480.5,
       {sentence_at_frame(126), sentence_at_frame(3126), sentence_at_frame(6002)},
       2,
       {"Audio duration 480.5s exceeds 240s, using chunked processing", "Created chunk 1: 0.0s - 240.0s",
        "Created chunk 2: 240.0s - 480.0s"},
       {{"Hello world.", 10.08, 10.25}, {"Hello world.", 250.08, 250.25}}},
      {240.0, {sentence_at_frame(2990)}, 1, {}, {{"Hello world.", 239.2, 239.37}}},
      {240.1,
       {sentence_at_frame(126)},
       1,
       {"Audio duration 240.1s exceeds 240s, using chunked processing", "Created chunk 1: 0.0s - 240.0s"},
       {{"Hello world.", 10.08, 10.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s");
    const auto file = audio_->wav("long.wav", {.seconds = c.seconds, .sample_bursts = c.bursts});
    auto [reply, log] = server_->transcribe({file_part("long.wav", read_bytes(file)), form_field("word_timestamps", "1")});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto body = json::parse(reply.body);
    EXPECT_EQ(body["runtime"]["transcription"]["chunks"].get<std::uint64_t>(), c.chunks);
    EXPECT_EQ(segments_of(body), c.segments);
    // In every case the reported duration is the end of the last transcribed segment, not the
    // length of the file.
    EXPECT_EQ(body["duration"].get<double>(), c.segments.back().end);

    std::vector<std::string> cut_lines;
    for (const auto& message : log_messages(log, ENGINE)) {
      // Keeps only the announcement line and the per-chunk lines, in log order, so other engine
      // messages cannot disturb the comparison.
      if (message.find("exceeds 240s") != std::string::npos || message.rfind("Created chunk ", 0) == 0)
        cut_lines.push_back(message);
    }
    EXPECT_EQ(cut_lines, c.cut_lines) << log;
    // A recording read whole is read from the prepared file itself.
    EXPECT_EQ(count_of(log, "Audio already in correct format: "), 1u);
  }
}

TEST_F(TranscribeAnswer, WordsOfTheThirdChunkAreInFileTime) {
  const auto file = audio_->wav("ten_minutes.wav",
                                {.seconds = 600.0,
                                 .sample_bursts = {sentence_at_frame(126), sentence_at_frame(3126),
                                                   loud_encoder_frames(6010, 6), loud_encoder_frames(7400, 4)}});
  auto [reply, log] = server_->transcribe({file_part("ten_minutes.wav", read_bytes(file)), form_field("word_timestamps", "yes")});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body["runtime"]["transcription"]["chunks"].get<std::uint64_t>(), 3u);
  EXPECT_EQ(body["full_text"], "Hello world. Hello world. Hello world. Hello world. Hello world. Hello");
  std::vector<Timed> words;
  for (const auto& segment : body["segments"]) {
    for (const auto& w : segment["words"]) words.push_back({w["word"], w["start"], w["end"]});
  }
  // Frames 6010.. and 7400.. of the file are frames 10.. and 1400.. of the
  // chunk that starts at 480 s. A piece ends where the next one starts.
  const std::vector<Timed> expected = {
      {"Hello", 10.08, 10.16},  {"world", 10.16, 10.24},  {".", 10.24, 10.25},
      {"Hello", 250.08, 250.16}, {"world", 250.16, 250.24}, {".", 250.24, 250.25},
      {"Hello", 480.8, 480.88}, {"world", 480.88, 480.96}, {".", 480.96, 481.04}, {"Hello", 481.04, 481.12},
      {"world", 481.12, 481.2}, {".", 481.2, 592.0},       {"Hello", 592.0, 592.08}, {"world", 592.08, 592.16},
      {".", 592.16, 592.24},    {"Hello", 592.24, 592.25},
  };
  EXPECT_EQ(words, expected);
  ASSERT_EQ(words.size(), 16u);
  // The first six words come from the first two chunks; every later word comes from the third
  // chunk and must have been shifted by its 480 s offset, for example frame 10 of that chunk
  // becomes 480 + 10 × 0.08 = 480.8 s.
  for (std::size_t i = 6; i < words.size(); ++i) EXPECT_GE(words[i].start, 480.0) << words[i];
}

// The four requests run in order on one server, and each step depends on the model state left by
// the step before it.
TEST(TranscribePersistModel, KeptModelIsReusedWithZeroLoadTime) {
  AudioFixtures audio;
  TranscribeServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto clip = read_bytes(audio.wav("clip.wav", two_sentences()));
  const auto threads = std::to_string(expected_model_threads());
  struct Step {
    std::vector<FormPart> options;
    std::vector<std::string> engine_lines;
    bool zero_load_time;
  };
  // Step 1 loads the model and keeps it; step 2 reuses it with no load time; step 3 reuses it but
  // unloads it afterwards because persist_model is false; step 4 therefore has to load it again.
  const Step steps[] = {
      {{form_field("persist_model", "true")},
       {"Loading model (persist_model=true, threads=" + threads + ", provider=Cpu)"},
       false},
      {{form_field("persist_model", "true")}, {"Using cached model (persist_model=true)"}, true},
      {{form_field("persist_model", "false")},
       {"Using cached model (persist_model=false)", "Unloading model after transcription to free memory"},
       true},
      {{},
       {"Loading model (persist_model=false, threads=" + threads + ", provider=Cpu)",
        "Unloading model after transcription to free memory"},
       false},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("request " + std::to_string(++n));
    std::vector<FormPart> parts = {file_part("clip.wav", clip)};
    parts.insert(parts.end(), step.options.begin(), step.options.end());
    auto [reply, log] = server.transcribe(parts);
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> model_lines;
    for (const auto& message : log_messages(log, ENGINE)) {
      // Only lines that begin with one of these prefixes count, so other engine output between
      // them does not affect the comparison.
      for (const char* prefix : {"Loading model", "Using cached model", "Unloading model"})
        if (message.rfind(prefix, 0) == 0) model_lines.push_back(message);
    }
    EXPECT_EQ(model_lines, step.engine_lines) << log;
    const double load_time = json::parse(reply.body)["runtime"]["transcription"]["load_time"];
    if (step.zero_load_time) {
      EXPECT_EQ(load_time, 0.0);
      // Checks the serialized text as well as the value: a load time of zero must appear as 0.0,
      // not as 0.
      EXPECT_NE(reply.body.find(R"("load_time":0.0,)"), std::string::npos) << reply.body;
    }
  }
}

TEST(TranscribePreload, LtmLoadsTheModelBeforeStarting) {
  AudioFixtures audio;
  TranscribeServer server({.extra_args = {"--ltm"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  ASSERT_TRUE(server.process().wait_for_stdout("Model directory"));
  const auto log = server.log();
  // Gives the offset of the first match, or -1 when there is none. A missing line therefore fails
  // the ordering checks below: the flag check needs at least 0, and a missing later line at -1
  // cannot lie after an earlier one.
  const auto position = [&](const std::string& pattern) {
    std::smatch match;
    return std::regex_search(log, match, std::regex(pattern)) ? match.position(0) : -1;
  };
  const auto flag = position(R"( orvella: --load-transcription-model flag set, pre-loading model\.\.\.\n)");
  const auto preloading = position(R"( orvella::transcriber::engine: Pre-loading transcription model \(threads=)" +
                                   std::to_string(expected_model_threads()) + R"(, provider=Cpu\)\n)");
  const auto loaded = position(R"( orvella::transcriber::engine: Transcription model loaded in \d+\.\d\ds\n)");
  // The start-up steps must appear in order: the flag, the pre-load, the load time, then the
  // server start. This proves the model is loaded before the server begins listening.
  const auto starting = position(R"( orvella::server: Starting Orvella API server on 127\.0\.0\.1:)");
  EXPECT_GE(flag, 0) << log;
  EXPECT_LT(flag, preloading) << log;
  EXPECT_LT(preloading, loaded) << log;
  EXPECT_LT(loaded, starting) << log;

  // The first request finds the model loaded and, without persist_model, drops it.
  const auto clip = read_bytes(audio.wav("clip.wav", two_sentences()));
  auto first = server.transcribe({file_part("clip.wav", clip)});
  ASSERT_EQ(first.reply.status, 200) << first.reply.body;
  EXPECT_TRUE(contains(log_messages(first.log, ENGINE), "Using cached model (persist_model=false)")) << first.log;
  // The model was pre-loaded, so the first request loads nothing; it then unloads the model, which
  // makes the second request load it again.
  EXPECT_EQ(json::parse(first.reply.body)["runtime"]["transcription"]["load_time"].get<double>(), 0.0);
  auto second = server.transcribe({file_part("clip.wav", clip)});
  ASSERT_EQ(second.reply.status, 200) << second.reply.body;
  EXPECT_NE(second.log.find("Loading model (persist_model=false"), std::string::npos) << second.log;
}

// With --ltm and a models directory that holds nothing, start-up must fail before the server
// starts.
TEST(TranscribePreload, LtmWithoutTheModelExitsWithStatus1) {
  ScratchDir empty_models;
  TranscribeServer server({.model_dir = empty_models.path(), .extra_args = {"--ltm"}});
  EXPECT_EQ(server.process().wait_for_exit(), 1);
  const auto err = server.process().stderr_text();
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  // The error names the model path it looked for under the given directory.
  EXPECT_NE(err.find((empty_models.path() / "parakeet-tdt-0.6b-v3-onnx").string()), std::string::npos) << err;
  const auto log = server.log();
  EXPECT_NE(log.find("--load-transcription-model flag set, pre-loading model..."), std::string::npos) << log;
  // The absence of any "Starting" line shows the failure happened before the server began.
  EXPECT_EQ(log.find("Starting"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvella::testing
