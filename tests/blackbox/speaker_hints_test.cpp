// Speaker hints on the real binary with the real ffmpeg and the generated
// models: speaker-count bounds on POST /diarize and /inference, known
// speakers named by a clip of their voice (as a file part or a data: URL),
// the transcription API's letters, and every refused value's 400.
//
// The generated speaker model places espeak-ng voices by their spectral
// fine structure: LOW_VOICE and HIGH_VOICE point in opposite directions;
// THIRD_VOICE lies about 0.4 (cosine) from HIGH_VOICE, close enough that the
// clustering's threshold joins them, yet farther than any two sentences of
// one voice; WHISPER_VOICE is below 0.3 from both LOW_VOICE and HIGH_VOICE,
// under the naming bound of 0.5, while sentences of one voice are above 0.85.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/known_speakers_support.h"
#include "tests/support/diarize_audio.h"
#include "tests/support/json_checks.h"
#include "tests/support/log_lines.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view THIRD_VOICE = "-v en+f2 -p 40";
constexpr std::string_view WHISPER_VOICE = "-v en+whisper -p 50";
constexpr std::string_view ENGINE = "orvella::diarizer::engine";
constexpr const char* API = "/v1/audio/transcriptions";

// Six turns, LOW, HIGH and THIRD twice each in that order, with pauses.
std::optional<Recording> three_voices() {
  const std::pair<std::string_view, std::string_view> lines[] = {
      {LOW_VOICE, "Good morning everyone, welcome to the weekly meeting."},
      {HIGH_VOICE, "Thanks, it is good to be here with all of you."},
      {THIRD_VOICE, "Before we start, the coffee machine is broken again."},
      {LOW_VOICE, "Let us begin with the first item on the agenda."},
      {HIGH_VOICE, "I have prepared a short report about the budget."},
      {THIRD_VOICE, "And I will take the notes for everyone today."},
  };
  Recording talk;
  talk.pause(0.5);
  for (const auto& [voice, text] : lines) {
    if (!talk.say(voice, text)) return std::nullopt;
    talk.pause(1.0);
  }
  return talk;
}

// Voice heard at each segment's middle -> the labels the segments of that
// voice got. (A transcript segment may reach across a pause; one whose
// middle lies in a pause is left out.)
std::map<std::string, std::set<std::string>> labels_by_voice(const Recording& talk, const Json& segments,
                                                             const char* label_key = "speaker") {
  std::map<std::string, std::set<std::string>> labels;
  for (const auto& s : segments) {
    const double middle = (s["start"].get<double>() + s["end"].get<double>()) / 2;
    if (talk.voice_at(middle).empty()) continue;
    const auto& label = s.contains(label_key) ? s[label_key] : Json("(none)");
    labels[talk.voice_at(middle)].insert(label.is_string() ? label.get<std::string>() : label.dump());
  }
  return labels;
}

class SpeakerHints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    talk_ = three_voices();
    server_ = std::make_unique<ModelServer>();
    ASSERT_TRUE(server_->ready()) << server_->errors();
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!talk_) GTEST_SKIP() << "espeak-ng or sox is not available";
  }

  static HttpReply diarize(std::vector<FormPart> hints) {
    hints.insert(hints.begin(), audio_part(*talk_));
    return server_->post("/diarize", hints);
  }

  static std::optional<Recording> talk_;
  static std::unique_ptr<ModelServer> server_;
};
std::optional<Recording> SpeakerHints::talk_;
std::unique_ptr<ModelServer> SpeakerHints::server_;

TEST_F(SpeakerHints, CountsBoundTheSpeakersFound) {
  auto plain = diarize({});
  ASSERT_EQ(plain.status, 200u) << plain.body;
  const auto without = Json::parse(plain.body);
  // The threshold alone hears THIRD_VOICE as HIGH_VOICE.
  ASSERT_EQ(without["unique_speakers"], 2) << plain.body;
  const std::size_t segments = without["segments"].size();
  ASSERT_GE(segments, 6u);

  struct Case {
    std::vector<FormPart> hints;
    std::size_t speakers;
  };
  const std::vector<Case> cases = {
      {{form_field("num_speakers", "3")}, 3}, {{form_field("min_speakers", "3")}, 3},
      {{form_field("num_speakers", "2")}, 2}, {{form_field("max_speakers", "1")}, 1},
      {{form_field("num_speakers", "1")}, 1}, {{form_field("min_speakers", "2"), form_field("max_speakers", "4")}, 2},
      {{form_field("num_speakers", "")}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hints.front().name + "=" + c.hints.front().content);
    auto reply = diarize(c.hints);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto body = Json::parse(reply.body);
    EXPECT_EQ(body["unique_speakers"], c.speakers);
    std::set<std::uint64_t> distinct;
    for (const auto& s : body["segments"]) distinct.insert(s["speaker"].get<std::uint64_t>());
    EXPECT_EQ(distinct.size(), c.speakers);
    // Bounds never move a segment, they only relabel it.
    ASSERT_EQ(body["segments"].size(), segments);
    for (std::size_t i = 0; i < segments; ++i) {
      EXPECT_EQ(body["segments"][i]["start"], without["segments"][i]["start"]);
      EXPECT_EQ(body["segments"][i]["end"], without["segments"][i]["end"]);
    }
    // Bounds the threshold rule already meets give its very labels.
    if (c.speakers == 2) {
      EXPECT_EQ(body["segments"], without["segments"]);
    }
  }

  // Three asked for: the far voice keeps its one speaker; the two near ones,
  // which the threshold joined, are split between the other two. (Which
  // sentence of theirs goes where is the generated model's affair: its
  // sentence prints of one voice are not all closer than the two voices are.)
  auto three = diarize({form_field("num_speakers", "3")});
  const auto split = labels_by_voice(*talk_, Json::parse(three.body)["segments"]);
  EXPECT_EQ(split.at(std::string(LOW_VOICE)), std::set<std::string>{"1"});
  std::set<std::string> near = split.at(std::string(HIGH_VOICE));
  near.insert(split.at(std::string(THIRD_VOICE)).begin(), split.at(std::string(THIRD_VOICE)).end());
  EXPECT_EQ(near, (std::set<std::string>{"2", "3"}));

  // More than there are segments: one speaker each, and the log says why.
  auto many = diarize({form_field("num_speakers", "64")});
  ASSERT_EQ(many.status, 200u) << many.body;
  EXPECT_EQ(Json::parse(many.body)["unique_speakers"], segments);
  const auto engine = log_messages(server_->log(), ENGINE);
  const auto said = "At least 64 speakers asked for, but only " + std::to_string(segments) +
                    " segments have an embedding: one speaker each";
  EXPECT_NE(std::find(engine.begin(), engine.end(), said), engine.end()) << server_->log();
}

TEST_F(SpeakerHints, InferenceTakesTheBoundsToo) {
  std::vector<FormPart> parts = {audio_part(*talk_), form_field("max_speakers", "1")};
  auto reply = server_->post("/inference", parts);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["runtime"]["diarization"]["unique_speakers"], 1);
  ASSERT_FALSE(body["segments"].empty());
  for (const auto& s : body["segments"]) EXPECT_EQ(s["speaker"], "Speaker 1") << s.dump();

  parts = {audio_part(*talk_), form_field("num_speakers", "3")};
  reply = server_->post("/inference", parts);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(Json::parse(reply.body)["runtime"]["diarization"]["unique_speakers"], 3);
}

TEST_F(SpeakerHints, RefusedValuesNameTheField) {
  const std::string LOW_CLIP = clip(LOW_VOICE);
  struct Case {
    const char* name;
    std::vector<FormPart> hints;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"letters", {form_field("num_speakers", "two")}, "num_speakers must be a whole number from 1 to 64"},
      {"zero", {form_field("min_speakers", "0")}, "min_speakers must be a whole number from 1 to 64"},
      {"negative", {form_field("max_speakers", "-2")}, "max_speakers must be a whole number from 1 to 64"},
      {"over_64", {form_field("num_speakers", "65")}, "num_speakers must be a whole number from 1 to 64"},
      {"fraction", {form_field("num_speakers", "2.5")}, "num_speakers must be a whole number from 1 to 64"},
      {"min_over_max",
       {form_field("min_speakers", "3"), form_field("max_speakers", "2")},
       "min_speakers (3) must not be greater than max_speakers (2)"},
      {"num_over_max",
       {form_field("num_speakers", "3"), form_field("max_speakers", "2")},
       "num_speakers (3) contradicts max_speakers (2)"},
      {"num_under_min",
       {form_field("min_speakers", "4"), form_field("num_speakers", "3")},
       "num_speakers (3) contradicts min_speakers (4)"},
      {"name_without_clip",
       {name_part("Alice")},
       "known_speaker_names[] and known_speaker_references[] must come in pairs: 1 names, 0 references"},
      {"control_character",
       {name_part("Ali\tce"), reference_file(LOW_CLIP)},
       "known_speaker_names[0] must be 1 to 64 bytes of UTF-8 text without control characters"},
      {"name_too_long",
       {name_part(std::string(65, 'x')), reference_file(LOW_CLIP)},
       "known_speaker_names[0] must be 1 to 64 bytes of UTF-8 text without control characters"},
      {"not_a_data_url",
       {name_part("Alice"), form_field("known_speaker_references[]", "https://example.com/alice.wav")},
       "known_speaker_references[0] must be an audio file or a base64 data: URL of audio"},
      {"nine_speakers",
       std::vector<FormPart>(9, reference_file(LOW_CLIP)),
       "At most 8 known speakers can be given, not 9"},
      {"clip_too_large",
       {name_part("Alice"), reference_file(std::string(2 * 1024 * 1024 + 1, '\0'))},
       "known_speaker_references[0] is larger than 2097152 bytes"},
      {"clip_too_short",
       {name_part("Alice"), name_part("Bob"), reference_file(LOW_CLIP),
        reference_url(wav_bytes(tone(16000, 8000, 40)))},
       "known_speaker_references[1] lasts 1.00 seconds; a reference must last 2 to 10 seconds"},
      {"clip_too_long",
       {name_part("Alice"), reference_file(wav_bytes(tone(12 * 16000, 8000, 40)), "long.wav")},
       "known_speaker_references[0] lasts more than 10 seconds; a reference must last 2 to 10 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = diarize(c.hints);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, error_body("Bad Request", c.message));
  }

  // Not audio at all: FFmpeg's own words follow the reference's name.
  auto reply = diarize({name_part("Alice"), reference_file(std::string(4096, '\x7f'), "alice.bin")});
  EXPECT_EQ(reply.status, 400u);
  const auto message = Json::parse(reply.body)["message"].get<std::string>();
  EXPECT_EQ(message.rfind("known_speaker_references[0] is not decodable audio: ", 0), 0u) << message;

  // The same check on /inference, and in OpenAI's shape on the transcription API.
  std::vector<FormPart> parts = {audio_part(*talk_), form_field("num_speakers", "0")};
  reply = server_->post("/inference", parts);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, error_body("Bad Request", "num_speakers must be a whole number from 1 to 64"));
  parts = {audio_part(*talk_), form_field("model", "whisper-1"), form_field("response_format", "diarized_json"),
           name_part("Alice"), reference_file("not audio", "alice.wav")};
  reply = server_->post(API, parts);
  EXPECT_EQ(reply.status, 400u);
  const auto error = Json::parse(reply.body)["error"];
  EXPECT_EQ(error["type"], "invalid_request_error");
  EXPECT_EQ(error["param"], "known_speaker_references[]");
  EXPECT_EQ(error["code"], "invalid_value");
  EXPECT_EQ(error["message"].get<std::string>().rfind("known_speaker_references[0] is not decodable audio: ", 0), 0u)
      << reply.body;
  EXPECT_EQ(server_->leftovers(), std::vector<std::string>{});
}

class KnownSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recording = two_voices_in_turns(4);
    if (!recording) GTEST_SKIP() << "espeak-ng or sox is not available";
    talk_ = std::move(*recording);
    ASSERT_TRUE(server_.ready()) << server_.errors();
  }
  HttpReply post(const char* target, std::vector<FormPart> parts) {
    parts.insert(parts.begin(), audio_part(talk_));
    return server_.post(target, parts);
  }
  Recording talk_;
  ModelServer server_;
};

TEST_F(KnownSpeakers, ClipsOfTwoVoicesNameTheirTurns) {
  // Alice's clip as OpenAI's clients send it, Bob's as a file; Cy's voice is
  // in the recording nowhere.
  const std::vector<FormPart> hints = {name_part("Alice"), reference_url(clip(LOW_VOICE)), name_part("Bob"),
                                       reference_file(clip(HIGH_VOICE), "bob.wav"), name_part("Cy"),
                                       reference_file(clip(WHISPER_VOICE), "cy.wav")};
  auto reply = post("/diarize", hints);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto body = Json::parse(reply.body);
  EXPECT_EQ(body["unique_speakers"], 2);
  for (const auto& s : body["segments"])
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"start", "end", "speaker", "speaker_name"})) << s.dump();
  EXPECT_EQ(labels_by_voice(talk_, body["segments"], "speaker_name"),
            (std::map<std::string, std::set<std::string>>{{std::string(LOW_VOICE), {"Alice"}},
                                                          {std::string(HIGH_VOICE), {"Bob"}}}));
  const auto engine = log_messages(server_.log(), ENGINE);
  for (const char* line : {"Known voice 2 names no speaker"})
    EXPECT_NE(std::find(engine.begin(), engine.end(), line), engine.end()) << server_.log();

  reply = post("/inference", hints);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(labels_by_voice(talk_, Json::parse(reply.body)["segments"]),
            (std::map<std::string, std::set<std::string>>{{std::string(LOW_VOICE), {"Alice"}},
                                                          {std::string(HIGH_VOICE), {"Bob"}}}));

  // An unrelated voice alone names nobody: the answer keeps its plain shape.
  reply = post("/diarize", {name_part("Cy"), reference_file(clip(WHISPER_VOICE), "cy.wav")});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  body = Json::parse(reply.body);
  for (const auto& s : body["segments"])
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"start", "end", "speaker"})) << s.dump();
  EXPECT_EQ(server_.leftovers(), std::vector<std::string>{});
}

TEST_F(KnownSpeakers, DiarizedJsonLettersInOrderOfFirstAppearanceAndNames) {
  const std::vector<FormPart> api = {form_field("model", "whisper-1"), form_field("response_format", "diarized_json")};
  auto reply = post(API, api);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto segments = Json::parse(reply.body)["segments"];
  ASSERT_FALSE(segments.empty()) << reply.body;
  EXPECT_EQ(segments[0]["speaker"], "A");
  EXPECT_EQ(labels_by_voice(talk_, segments),
            (std::map<std::string, std::set<std::string>>{{std::string(LOW_VOICE), {"A"}},
                                                          {std::string(HIGH_VOICE), {"B"}}}));

  // Bob named: Alice's turns are still the first anonymous speaker, "A".
  auto named = api;
  named.push_back(name_part("Bob"));
  named.push_back(reference_url(clip(HIGH_VOICE)));
  reply = post(API, named);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(labels_by_voice(talk_, Json::parse(reply.body)["segments"]),
            (std::map<std::string, std::set<std::string>>{{std::string(LOW_VOICE), {"A"}},
                                                          {std::string(HIGH_VOICE), {"Bob"}}}));
  EXPECT_EQ(server_.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvella::testing
