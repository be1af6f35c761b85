/*
 * Checks how a transcript is merged with diarization. Each transcript segment takes the speaker
 * whose diarization segments overlap it most in total. Speaker ids are renamed "Speaker N" in
 * ascending id order, a tie goes to the smaller id, and no positive overlap yields "Speaker ?".
 * Further tests pin the exact compact JSON of the merged, transcription and diarization documents.
 * One test checks that word-level attribution changes nothing but the words' "speaker" keys.
 */
#include "src/engines/merge/merge.h"

#include <gtest/gtest.h>

#include "common/json_text.h"

namespace orvella::merge {
namespace {

using diarizer::DiarizationResult;
using diarizer::DiarizationSegment;
using transcriber::Segment;
using transcriber::TranscriptionResult;

// One transcript segment's span, the diarization segments around it and the label it should get.
// The name also becomes the test's name.
struct SpeakerCase {
  const char* name;
  double start, end;
  std::vector<DiarizationSegment> diarization;
  std::string expected_label;
};

class SpeakerLabel : public ::testing::TestWithParam<SpeakerCase> {};

TEST_P(SpeakerLabel, ChosenBySummedOverlap) {
  const auto& c = GetParam();
  TranscriptionResult t;
  t.segments.push_back(Segment{"x", c.start, c.end, {}});
  DiarizationResult d;
  d.segments = c.diarization;
  auto merged = merge_results(t, d, 0.0, true);
  ASSERT_EQ(merged.segments.size(), 1u);
  EXPECT_EQ(merged.segments[0].speaker, c.expected_label);
}

// Worked traces. larger_single_overlap: id 1 overlaps [10,14] by 1 s and id 2 by 3 s, so id 2
// wins. two_short: id 1 totals 0.3 + 0.3 = 0.6 s, beating id 2's 0.5 s. ids_numbered: id 7 wins,
// and it is numbered 2 because id 3 sorts first, even though id 3 never overlaps. smallest_id: ids
// 9 and 4 tie at 1 s, so id 4 wins, and it is Speaker 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerLabel,
    ::testing::Values(
        SpeakerCase{"larger_single_overlap", 10.0, 14.0, {{9.0, 11.0, 1}, {11.0, 15.0, 2}}, "Speaker 2"},
        SpeakerCase{"two_short_overlaps_beat_one_longer", 0.0, 2.0, {{0.0, 0.3, 1}, {1.0, 1.3, 1}, {1.4, 1.9, 2}},
                    "Speaker 1"},
        SpeakerCase{"touching_segments_add_nothing", 5.0, 6.0, {{4.0, 5.0, 1}, {6.0, 7.0, 2}}, "Speaker ?"},
        SpeakerCase{"ids_numbered_in_ascending_order", 0.0, 1.0, {{0.0, 1.0, 7}, {2.0, 3.0, 3}}, "Speaker 2"},
        SpeakerCase{"smallest_id_wins_a_tie", 0.0, 2.0, {{0.0, 1.0, 9}, {1.0, 2.0, 4}}, "Speaker 1"},
        SpeakerCase{"no_diarization_segments", 0.0, 1.0, {}, "Speaker ?"},
        SpeakerCase{"zero_length_transcript_segment", 1.0, 1.0, {{0.0, 2.0, 1}}, "Speaker ?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindSpeaker, TieIsSettledBySmallestIdWhateverTheOrder) {
  std::vector<DiarizationSegment> a{{0.0, 1.0, 5}, {1.0, 2.0, 2}, {2.0, 3.0, 8}};
  std::vector<DiarizationSegment> b{{2.0, 3.0, 8}, {1.0, 2.0, 2}, {0.0, 1.0, 5}};
  // find_speaker returns the raw id, not a label. Ids 5, 2 and 8 each overlap by 1 s, so the
  // smallest id, 2, wins in either input order.
  EXPECT_EQ(find_speaker(0.0, 3.0, a), 2u);
  EXPECT_EQ(find_speaker(0.0, 3.0, b), 2u);
}

TEST(MergeResults, DocumentBytes) {
  TranscriptionResult t;
  t.full_text = "Hello world. Fine";
  t.segments.push_back(Segment{"Hello world.", 0.0, 1.5, {{"Hello world.", 0.0, 1.5}}});
  t.segments.push_back(Segment{"Fine", 2.0, 2.5, {}});
  t.duration = 2.5;
  t.runtime = {0.0, 0.25, 1.0, "nvidia/parakeet-tdt-0.6b-v3-onnx", 1};
  // The first segment, [0, 1.5], overlaps id 3 by 1.5 s and id 7 not at all, so it becomes Speaker
  // 1. "Fine", [2, 2.5], overlaps only id 7, so it becomes Speaker 2.
  DiarizationResult d{0.5, 2, {{0.0, 1.6, 3}, {1.9, 3.0, 7}}};

  // The expected text shows the 12.3456 total analysis time written as 12.35. It also shows that a
  // merged segment with no words has no "words" key at all.
  auto text = compact_json(to_json(merge_results(t, d, 12.3456, false)));
  EXPECT_EQ(text,
            R"({"full_text":"Hello world. Fine","segments":[)"
            R"({"text":"Hello world.","start":0.0,"end":1.5,"speaker":"Speaker 1","words":[{"word":"Hello world.","start":0.0,"end":1.5}]},)"
            R"({"text":"Fine","start":2.0,"end":2.5,"speaker":"Speaker 2"}],)"
            R"("language":"auto","language_probability":1.0,"duration":2.5,"runtime":{)"
            R"("transcription":{"load_time":0.0,"transcription_time":0.25,"total_time":1.0,"model":"nvidia/parakeet-tdt-0.6b-v3-onnx","chunks":1},)"
            R"("diarization":{"total_time":0.5,"unique_speakers":2},"total_analysis_time":12.35,"parallel_execution":false}})");
}

TEST(AttributeWords, EachWordTakesTheSpeakerItOverlapsMost) {
  TranscriptionResult t;
  // One sentence during which the speaker changes; "." lies in a pause.
  t.segments.push_back(Segment{"Yes, over to you.", 0.0, 3.0,
                               {{"Yes", 0.0, 0.5}, {",", 0.5, 0.6}, {"over", 1.0, 1.6}, {"to", 1.6, 2.0},
                                {"you", 2.0, 2.5}, {".", 2.8, 3.0}}});
  t.segments.push_back(Segment{"Fine", 4.0, 4.5, {}});
  // Ids 4 and 9 number as Speaker 1 and Speaker 2; "over" overlaps 4 by 0.2 s
  // and 9 by 0.4 s; "to" overlaps both by 0.2 s (the smaller id wins).
  DiarizationResult d{0.5, 2, {{0.0, 1.2, 4}, {1.2, 1.8, 9}, {1.8, 2.2, 4}, {2.2, 2.7, 9}}};
  auto merged = merge_results(t, d, 1.0, true);
  const auto before = compact_json(to_json(merged));
  attribute_words(merged, d);
  EXPECT_EQ(merged.segments[0].word_speakers,
            (std::vector<std::string>{"Speaker 1", "Speaker 1", "Speaker 2", "Speaker 1", "Speaker 2", "Speaker ?"}));
  // A segment without words gets an empty word_speakers list.
  EXPECT_TRUE(merged.segments[1].word_speakers.empty());

  const auto after = compact_json(to_json(merged));
  EXPECT_NE(after.find(R"({"word":"over","start":1.0,"end":1.6,"speaker":"Speaker 2"})"), std::string::npos) << after;
  // Apart from the words' "speaker" keys, the document is unchanged.
  auto stripped = nlohmann::ordered_json::parse(after);
  for (auto& segment : stripped["segments"]) {
    if (!segment.contains("words")) continue;
    for (auto& word : segment["words"]) word.erase("speaker");
  }
  EXPECT_EQ(compact_json(stripped), before);
}

TEST(MergeResults, NoSpeechKeepsUniqueSpeakersFromDiarization) {
  TranscriptionResult t;
  t.segments.push_back(Segment{"a", 0.0, 1.0, {}});
  DiarizationResult d{0.1, 0, {}};
  auto merged = merge_results(t, d, 1.0, true);
  EXPECT_EQ(merged.segments[0].speaker, "Speaker ?");
  // unique_speakers is taken from the diarization result (0 here), not counted from the labels
  // assigned. The fourth merge_results argument comes out as parallel_execution.
  EXPECT_EQ(merged.runtime.diarization.unique_speakers, 0u);
  EXPECT_TRUE(merged.runtime.parallel_execution);
}

TEST(ResultJson, TranscriptionKeepsEmptyWordsAndWritesNonFiniteAsNull) {
  TranscriptionResult t;
  t.segments.push_back(Segment{"x", 1.0, 2.0, {}});
  t.runtime.total_time = std::numeric_limits<double>::infinity();
  auto text = compact_json(transcriber::to_json(t));
  // Unlike merged output, the transcription document writes an empty "words" array, and it writes
  // the infinite total_time as null.
  EXPECT_NE(text.find(R"("words":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("total_time":null)"), std::string::npos);
}

TEST(ResultJson, DiarizationBytes) {
  DiarizationResult d{1.23, 1, {{0.045, 1.5, 1}}};
  // In the diarization document a segment's speaker stays the raw numeric id, not a label.
  EXPECT_EQ(compact_json(diarizer::to_json(d)),
            R"({"analysis_duration_seconds":1.23,"unique_speakers":1,"segments":[{"start":0.045,"end":1.5,"speaker":1}]})");
}

}  // namespace
}  // namespace orvella::merge
