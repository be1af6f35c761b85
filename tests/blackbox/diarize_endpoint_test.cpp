// POST /diarize on the real binary with the real ffmpeg and the generated
// segmentation and speaker models: who spoke when, the answer's exact shape,
// the extractor cache across requests, and the error answers.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <cmath>
#include <map>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/diarize_audio.h"
#include "tests/support/http_client.h"
#include "tests/support/json_checks.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;

// Log targets that log_messages and log_lines filter on.
constexpr std::string_view ENGINE = "orvella::diarizer::engine";
constexpr std::string_view HANDLER = "orvella::handlers::diarize";

// A server whose /diarize is what the test calls.
class Server : public ModelServer {
 public:
  using ModelServer::ModelServer;
  // Sends the parts as a multipart POST to /diarize.
  HttpReply diarize(const std::vector<FormPart>& parts) { return post("/diarize", parts); }
};

// The figures of the "Phase 1 complete ..." line: segments, embeddings, errors.
struct PhaseOne {
  // -1 marks that no matching log line was found.
  int items = -1, embeddings = -1, errors = -1;
};
// sscanf returns 4 only when all four figures parse. Later matches overwrite earlier ones, so
// after several requests the figures are those of the latest analysis.
PhaseOne phase_one(const std::string& log) {
  PhaseOne figures;
  for (const auto& message : log_messages(log, ENGINE)) {
    PhaseOne found;
    double seconds = 0;
    if (std::sscanf(message.c_str(), "Phase 1 complete in %lfs: %d segments, %d embeddings (%d errors)", &seconds,
                    &found.items, &found.embeddings, &found.errors) == 4)
      figures = found;
  }
  return figures;
}

// Compact, keys in their fixed order, segment times written with at most
// three decimals and the analysis time with at most two.
void expect_result_shape(const std::string& body) {
  const auto parsed = Json::parse(body);
  // Comparing the re-dump with the raw body proves the body is compact and, since ordered_json
  // keeps insertion order, that keys appear in the order the server wrote them.
  EXPECT_EQ(parsed.dump(), body);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"analysis_duration_seconds", "unique_speakers", "segments"}));
  for (const auto& segment : parsed["segments"]) {
    EXPECT_EQ(keys_of(segment), (std::vector<std::string>{"start", "end", "speaker"})) << segment.dump();
  }
  EXPECT_TRUE(parsed["analysis_duration_seconds"].is_number_float());
  EXPECT_TRUE(parsed["unique_speakers"].is_number_unsigned());
  for (const auto& n : numbers_written_for(body, "analysis_duration_seconds")) EXPECT_LE(decimals_of(n), 2u) << n;
  for (const char* key : {"start", "end"}) {
    for (const auto& n : numbers_written_for(body, key)) {
      // Times always carry a decimal point, so a whole second is written with a fraction part.
      EXPECT_NE(n.find('.'), std::string::npos) << n;
      EXPECT_LE(decimals_of(n), 3u) << n;
    }
  }
}

TEST(DiarizeEndpoint, TwoVoicesInTurnsGiveTwoSpeakersByFirstAppearance) {
  // The 4 is passed to two_voices_in_turns; an empty result means the speech tools are absent, and
  // the test is skipped.
  auto talk = two_voices_in_turns(4);
  if (!talk) GTEST_SKIP() << "espeak-ng or sox is not available";
  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();

  const auto upload = talk->wav();
  auto reply = server.diarize({audio_part(*talk, "talk.wav")});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");

  expect_result_shape(reply.body);
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["unique_speakers"], 2);
  const auto& segments = body["segments"];
  // The server may split a turn into several segments, but it never reports fewer segments than
  // there are turns.
  ASSERT_GE(segments.size(), talk->turns().size()) << reply.body;
  double previous_start = 0.0;
  std::uint64_t highest_label = 0;
  std::map<std::string, std::uint64_t> label_of_voice;
  for (const auto& s : segments) {
    const double start = s["start"], end = s["end"];
    const std::uint64_t label = s["speaker"];
    SCOPED_TRACE(s.dump());
    EXPECT_GE(start, previous_start);
    EXPECT_LT(start, end);
    // Start times are rounded to the millisecond: multiplying by 1000, rounding and dividing back
    // must give the same value.
    EXPECT_EQ(start, std::round(start * 1000) / 1000);
    previous_start = start;
    // A label is either one seen before or the next number.
    EXPECT_GE(label, 1u);
    // Labels number speakers by first appearance: 1, 1, 2, 1 passes, while 1, 3 fails because 3
    // exceeds the highest label so far plus one.
    EXPECT_LE(label, highest_label + 1);
    highest_label = std::max(highest_label, label);
    // Every segment lies in a turn, and each voice keeps one label.
    const auto voice = talk->voice_at((start + end) / 2);
    ASSERT_FALSE(voice.empty());
    // emplace keeps the first label seen for a voice, so a later segment of that voice with
    // another label fails the next check.
    auto [known, added] = label_of_voice.emplace(voice, label);
    EXPECT_EQ(known->second, label) << voice;
  }
  // LOW_VOICE speaks first, so it must be speaker 1.
  EXPECT_EQ(label_of_voice, (std::map<std::string, std::uint64_t>{{std::string(LOW_VOICE), 1},
                                                                  {std::string(HIGH_VOICE), 2}}));
  EXPECT_GE(body["analysis_duration_seconds"].get<double>(), 0.0);

  const auto log = server.log();
  const auto handler = log_messages(log, HANDLER);
  // The handler logs the upload's byte size and persist_model=false, which is what a form without
  // that field gives.
  EXPECT_NE(std::find(handler.begin(), handler.end(),
                      "Diarizing file: talk.wav (" + std::to_string(upload.size()) + " bytes, persist_model=false)"),
            handler.end())
      << log;
  const auto engine = log_messages(log, ENGINE);
  const std::string loaded = "Loaded audio: " + std::to_string(talk->size()) + " samples at 16000Hz";
  // rfind with position 0 is a prefix test, since the loaded-audio line continues after the sample
  // rate.
  EXPECT_TRUE(std::any_of(engine.begin(), engine.end(), [&](const auto& m) { return m.rfind(loaded, 0) == 0; }))
      << log;
  EXPECT_TRUE(std::any_of(engine.begin(), engine.end(), [&](const std::string& m) {
    double seconds = 0;
    std::size_t count = 0, speakers = 0;
    // The completion line must report as many segments as the body holds, and two speakers.
    return std::sscanf(m.c_str(), "Diarization completed in %lfs: %zu segments, %zu unique speakers", &seconds,
                       &count, &speakers) == 3 &&
           count == segments.size() && speakers == 2;
  })) << log;
  // No temporary files are left behind after the request.
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

// Three seconds of silence yields no segments, no speakers, and a phase one with zero items and
// zero errors.
TEST(DiarizeEndpoint, SilenceHasNoSpeakers) {
  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();
  Recording silence;
  silence.pause(3.0);
  auto reply = server.diarize({audio_part(silence, "quiet.wav")});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_result_shape(reply.body);
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["unique_speakers"], 0);
  EXPECT_EQ(body["segments"], Json::array());
  const auto figures = phase_one(server.log());
  EXPECT_EQ(figures.items, 0);
  EXPECT_EQ(figures.errors, 0);
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST(DiarizeEndpoint, BurstShorterThanAFeatureFrameIsCountedAsAnErrorAndLeftOut) {
  // The generated segmentation model calls a frame speech when the mean
  // square of its 991 samples reaches 300^2; frames start every 270 samples.
  // A 800-sample tone of RMS 355 placed 95 samples into frame 10 fills that
  // frame alone enough (800/991 of 355^2 > 300^2), while its neighbours see
  // at most 626 of its samples (below the threshold): a one-frame run of 270
  // samples, too short for one 400-sample filterbank frame.
  constexpr std::size_t burst_at = 10 * 270 + 95;
  Recording with_burst;
  with_burst.pause(static_cast<double>(burst_at) / SPEECH_RATE);
  // A sine of peak 355·√2 has RMS 355, the figure the comment above works with.
  with_burst.append(tone(800, 355.0 * std::sqrt(2.0), 32.0));
  with_burst.pause(1.0);
  if (!with_burst.say(LOW_VOICE, "Good morning everyone, welcome to the weekly meeting.")) {
    GTEST_SKIP() << "espeak-ng or sox is not available";
  }
  with_burst.pause(0.5);

  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();
  auto reply = server.diarize({audio_part(with_burst, "talk.wav")});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = Json::parse(reply.body);
  ASSERT_FALSE(body["segments"].empty()) << reply.body;
  const double speech_starts = with_burst.turns().front().start;
  // Allowing 0.1 s of slack, no segment starts before the speech, so the burst produced no
  // segment.
  for (const auto& s : body["segments"]) EXPECT_GE(s["start"].get<double>(), speech_starts - 0.1) << reply.body;
  EXPECT_EQ(body["unique_speakers"], 1);

  const auto log = server.log();
  const auto warnings = log_lines(log, ENGINE);
  // The burst's segment has index 1 in the warning, and the embedding fails on an empty frames
  // array.
  const auto burst_warning = std::find_if(warnings.begin(), warnings.end(), [](const LogLine& line) {
    return line.level == "WARN" &&
           line.message == "Failed to compute embedding for segment 1: The frames array is empty. No features to compute.";
  });
  EXPECT_NE(burst_warning, warnings.end()) << log;
  // The burst is one more item and one more error than the speech alone gives.
  const auto with = phase_one(log);
  EXPECT_GE(with.errors, 1);
  // Each phase-one item ends as either an embedding or an error, and only embeddings become
  // segments.
  EXPECT_EQ(with.items, with.embeddings + with.errors) << log;
  EXPECT_EQ(static_cast<std::size_t>(with.embeddings), body["segments"].size());

  Recording speech_only;
  // This pause equals the burst's lead-in, the burst's 800 samples and the second of silence
  // together, so the speech starts at the same moment as in with_burst and the segments can be
  // compared exactly.
  speech_only.pause(static_cast<double>(burst_at + 800) / SPEECH_RATE + 1.0);
  speech_only.append(std::span(with_burst.samples()).subspan(static_cast<std::size_t>(speech_starts * SPEECH_RATE)));
  auto reference = server.diarize({audio_part(speech_only, "talk.wav")});
  ASSERT_EQ(reference.status, 200u) << reference.body;
  const auto without = phase_one(server.log());
  // Removing the burst removes exactly one item and one error and changes no embedding.
  EXPECT_EQ(with.items, without.items + 1);
  EXPECT_EQ(with.errors, without.errors + 1);
  EXPECT_EQ(with.embeddings, without.embeddings);
  EXPECT_EQ(Json::parse(reference.body)["segments"], body["segments"]);
}

// Cache lines are collected from the whole log after each request, so each expectation lists every
// line so far in order.
TEST(DiarizeEndpoint, ExtractorIsKeptOnlyWhenAskedAndDroppedAfterward) {
  Recording talk;
  if (!talk.say(HIGH_VOICE, "Thanks, it is good to be here.")) GTEST_SKIP() << "espeak-ng or sox is not available";
  Server server({.extra_args = {"--diarization-device", "cpu"}});
  ASSERT_TRUE(server.ready()) << server.errors();

  const std::string loading = "Loading embedding extractor model with cpu execution provider";
  const std::string cached = "Using cached embedding extractor";
  const std::string unloading = "Unloading embedding extractor to free memory";
  auto cache_lines = [&] {
    std::vector<std::string> lines;
    for (auto& m : log_messages(server.log(), ENGINE)) {
      if (m == loading || m == cached || m == unloading) lines.push_back(m);
    }
    return lines;
  };

  // persist_model=true loads the extractor once and keeps it.
  ASSERT_EQ(server.diarize({audio_part(talk, "talk.wav"), {.name = "persist_model", .content = "true"}}).status, 200u);
  EXPECT_EQ(cache_lines(), (std::vector<std::string>{loading}));
  // With a cached extractor and persist_model=false, the cached one is used and then unloaded; the
  // field may come before the file.
  ASSERT_EQ(server.diarize({{.name = "persist_model", .content = "false"}, audio_part(talk, "talk.wav")}).status, 200u);
  EXPECT_EQ(cache_lines(), (std::vector<std::string>{loading, cached, unloading}));
  // Leaving out persist_model acts as false: the extractor is loaded fresh and unloaded after.
  ASSERT_EQ(server.diarize({audio_part(talk, "talk.wav")}).status, 200u);
  EXPECT_EQ(cache_lines(), (std::vector<std::string>{loading, cached, unloading, loading, unloading}));
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

// An analysis that throws fails alone: here clustering runs out of address
// space (16000 one-burst segments ask it for about 1 GB of merge
// candidates). That request gets its error, the cached extractor is dropped,
// and the next request loads it again and succeeds.
TEST(DiarizeEndpoint, AnAnalysisThatThrowsFailsAloneAndTheNextOneSucceeds) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the address-space limit below cannot be applied, so the test is
  // skipped.
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  Recording clip;
  clip.pause(1.0);
  clip.append(tone(8000, 8000.0, 40.0));
  clip.pause(1.0);
  // Bursts of 800 samples, 2000 samples apart: each one segment of its own.
  Recording bursts;
  // Each burst of 800 samples is followed by 2000 samples of silence before the next one.
  const auto burst = tone(800, 8000.0, 40.0);
  for (int i = 0; i < 16000; ++i) {
    bursts.pause(2000.0 / SPEECH_RATE);
    bursts.append(burst);
  }
  bursts.pause(1.0);

  Server server({.extra_args = {"--diarization-device", "cpu"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  const FormPart keep = {.name = "persist_model", .content = "true"};
  // Once through, so that what any analysis maps is mapped before the limit.
  ASSERT_EQ(server.diarize({audio_part(clip, "talk.wav"), keep}).status, 200u);

  // VmSize in /proc/<pid>/status is given in kB, so it is multiplied by 1024. If no such line is
  // found, 0 is returned.
  const auto vm_bytes = [&] {
    std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0ull;
  };
  // Only the soft limit changes; the hard limit read first is written back unchanged, so the limit
  // can be raised again later.
  const auto set_limit = [&](rlim_t soft) {
    rlimit limit{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, nullptr, &limit), 0);
    limit.rlim_cur = soft;
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &limit, nullptr), 0);
  };
  // Room for reading and segmenting the recording (under 300 MB), not for
  // the clustering's reservation.
  set_limit(vm_bytes() + 600ull * 1024 * 1024);
  const auto failed = server.diarize({audio_part(bursts, "bursts.wav"), keep});
  // The limit is lifted straight away so that the next request, and shutdown, run without it.
  set_limit(RLIM_INFINITY);
  EXPECT_EQ(failed.status, 500u) << failed.body;
  EXPECT_EQ(failed.body, R"({"error":"Internal Server Error","message":"Diarization failed: std::bad_alloc"})");
  // More than 15000 embeddings shows phase one finished, so the bad_alloc came from clustering.
  EXPECT_GT(phase_one(server.log()).embeddings, 15000) << server.log();  // clustering was reached

  const auto next = server.diarize({audio_part(clip, "talk.wav"), keep});
  EXPECT_EQ(next.status, 200u) << next.body;
  const auto messages = log_messages(server.log(), ENGINE);
  // Two loads show the failed analysis dropped the cached extractor even though persist_model was
  // true.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Loading embedding extractor model with cpu execution provider"),
            2);
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

// With either model absent, the server answers 503 naming the full path of the missing file. When
// both are absent, segmentation is reported.
TEST(DiarizeEndpoint, MissingModelIsReportedWithItsFullPathSegmentationFirst) {
  Recording talk;
  talk.append(tone(16000, 8000.0, 40.0));
  struct Case {
    const char* name;
    std::vector<std::string_view> present;
    const char* missing;
  };
  const Case cases[] = {
      {"no segmentation model", {"wespeaker-voxceleb-resnet34-LM.onnx"}, "segmentation-3.0.onnx"},
      {"no embedding model", {"segmentation-3.0.onnx"}, "wespeaker-voxceleb-resnet34-LM.onnx"},
      {"neither", {}, "segmentation-3.0.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir models;
    // Only the listed model files are linked into the scratch directory.
    for (auto name : c.present) link_models(models.path(), {name});
    Server server({.model_dir = models.path()});
    ASSERT_TRUE(server.ready()) << server.errors();
    auto reply = server.diarize({audio_part(talk, "talk.wav")});
    const std::string message = "Model not found at path: " + (models.path() / c.missing).string();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, error_body("Service Unavailable", message));
    const auto log = server.log();
    const auto handler = log_lines(log, HANDLER);
    EXPECT_TRUE(std::any_of(handler.begin(), handler.end(), [&](const LogLine& line) {
      return line.level == "ERROR" && line.message == "Diarization failed: " + message;
    })) << log;
    // The check comes before the audio is read.
    for (const auto& m : log_messages(log, ENGINE)) EXPECT_NE(m.rfind("Loaded audio", 0), 0u) << m;
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
  }
}

TEST(DiarizeEndpoint, WithoutFFmpegEveryUploadIsABadRequest) {
  // Without FFmpeg every upload fails conversion, and the client gets a 400 rather than a server
  // error.
  Server server({.with_ffmpeg = false});
  ASSERT_TRUE(server.ready()) << server.errors();
  Recording talk;
  talk.append(tone(16000, 8000.0, 40.0));
  auto reply = server.diarize({audio_part(talk, "talk.wav")});
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body,
            error_body("Bad Request", "FFmpeg error: FFMPEG directory not found - audio conversion unavailable"));
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

TEST(DiarizeEndpoint, FormWithoutAFileIsABadRequest) {
  Server server;
  ASSERT_TRUE(server.ready()) << server.errors();
  // A form with fields but no file part is refused with a JSON 400.
  auto reply = server.diarize({{.name = "word_timestamps", .content = "true"}});
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, error_body("Bad Request", "No file provided"));
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvella::testing
