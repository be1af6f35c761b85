// POST /inference with word_speakers: each word carries the speaker it
// overlaps most, and without the field the answer is what it always was.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/engines/merge/merge.h"
#include "tests/support/diarize_audio.h"
#include "tests/support/model_server.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::ordered_json;


// Everything but the timing figures, which vary from run to run.
Json without_runtime(Json body) {
  body.erase("runtime");
  return body;
}

TEST(InferenceWordSpeakers, EachWordTakesTheSpeakerItOverlapsMost) {
  Recording talk;
  talk.pause(0.5);
  if (!talk.say(LOW_VOICE, "Good morning everyone, welcome to the weekly meeting.")) GTEST_SKIP() << "no espeak-ng";
  talk.pause(0.3);
  ASSERT_TRUE(talk.say(HIGH_VOICE, "Thanks, it is good to be here with all of you."));
  talk.pause(1.0);
  const auto file = audio_part(talk);

  ModelServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto plain = server.post("/inference", {file, form_field("word_timestamps", "true")});
  const auto with_no = server.post("/inference", {file, form_field("word_timestamps", "true"), form_field("word_speakers", "no")});
  const auto labelled =
      server.post("/inference", {file, form_field("word_timestamps", "true"), form_field("word_speakers", "true")});
  const auto diarized = server.post("/diarize", {file});
  for (const auto* reply : {&plain, &with_no, &labelled, &diarized}) ASSERT_EQ(reply->status, 200u) << reply->body;

  const auto expected = without_runtime(Json::parse(plain.body));
  EXPECT_EQ(without_runtime(Json::parse(with_no.body)), expected);
  for (const auto& segment : expected["segments"])
    for (const auto& word : segment["words"]) EXPECT_FALSE(word.contains("speaker")) << word.dump();

  // The diarization is the same for the same upload; each word's label is
  // find_speaker's choice among its segments, numbered as the segments' are.
  std::vector<diarizer::DiarizationSegment> turns;
  const auto diarization = Json::parse(diarized.body);
  for (const auto& s : diarization["segments"])
    turns.push_back({s["start"].get<double>(), s["end"].get<double>(), s["speaker"].get<std::uint64_t>()});
  ASSERT_FALSE(turns.empty()) << diarized.body;

  auto body = without_runtime(Json::parse(labelled.body));
  std::set<std::string> labels;
  for (auto& segment : body["segments"]) {
    ASSERT_TRUE(segment.contains("words")) << segment.dump();
    for (auto& word : segment["words"]) {
      SCOPED_TRACE(word.dump());
      ASSERT_TRUE(word.contains("speaker"));
      const auto speaker = merge::find_speaker(word["start"].get<double>(), word["end"].get<double>(), turns);
      // Ids of the generated diarization are 1, 2, ... without gaps: the label's number is the id.
      EXPECT_EQ(word["speaker"], speaker ? "Speaker " + std::to_string(*speaker) : std::string("Speaker ?"));
      labels.insert(word["speaker"].get<std::string>());
      word.erase("speaker");
    }
  }
  // Both voices are heard among the words.
  EXPECT_TRUE(labels.count("Speaker 1") && labels.count("Speaker 2")) << labelled.body;
  // Apart from the words' speakers, the same answer.
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace orvella::testing
