// Segmentation, embeddings and clustering together on synthetic speech, as
// the diarization engine chains them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "diarization/cluster.h"
#include "diarization/embedding.h"
#include "diarization/segment.h"
#include "tests/support/speech.h"

namespace orvella::diarization {
namespace {

namespace fs = std::filesystem;
using orvella::testing::speak;
constexpr std::uint32_t kRate = 16000;

TEST(DiarizationPipeline, TwoSyntheticSpeakersInTurns) {
  struct Turn {
    std::size_t speaker;  // expected label: speakers in order of first appearance
    const char* voice;
    const char* text;
  };
  // The two voices alternate turn by turn, so the expected labels alternate 1, 2, 1, 2, 1.
  const std::vector<Turn> turns{
      {1, "-v en -p 20", "Good morning everyone, welcome to the weekly meeting."},
      {2, "-v en+f3 -p 80", "Thanks, it is good to be here with all of you."},
      {1, "-v en -p 20", "Let us begin with the first item on the agenda."},
      {2, "-v en+f3 -p 80", "I have prepared a short report about the budget."},
      {1, "-v en -p 20", "Great, please go ahead and share it with us."},
  };
  // Turns separated by a second of silence; remember where each one lies.
  std::vector<std::int16_t> audio;
  std::vector<std::pair<double, double>> spans;
  for (const Turn& turn : turns) {
    const auto speech = speak(turn.voice, turn.text);
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not available";
    // Each span covers only the turn's speech, in seconds, and leaves out the silence that follows
    // it.
    spans.emplace_back(static_cast<double>(audio.size()) / kRate,
                       static_cast<double>(audio.size() + speech.size()) / kRate);
    audio.insert(audio.end(), speech.begin(), speech.end());
    // kRate zero samples is one second of silence, which keeps the turns apart so segments do not
    // cross from one speaker to the next.
    audio.insert(audio.end(), kRate, 0);
  }

  auto embedder = SpeakerEmbedder::create(fs::path(ORVELLA_TEST_MODELS) / "wespeaker-voxceleb-resnet34-LM.onnx",
                                          DiarizationProvider::Cpu);
  ASSERT_TRUE(embedder) << embedder.error();
  // The segmenter yields items one at a time through next, each a segment, an error or the end.
  auto segmenter = segment_speech(audio, kRate, fs::path(ORVELLA_TEST_MODELS) / "segmentation-3.0.onnx",
                                  DiarizationProvider::Cpu);
  ASSERT_TRUE(segmenter) << segmenter.error();

  std::vector<std::size_t> expected;
  std::vector<std::vector<float>> embeddings;
  while (true) {
    SegmentationItem item = segmenter->next();
    if (std::holds_alternative<SegmentationEnd>(item)) break;
    // Any error item fails the test, with its message printed.
    ASSERT_TRUE(std::holds_alternative<SpeechSegment>(item)) << std::get<SegmentationError>(item).message;
    const SpeechSegment& segment = std::get<SpeechSegment>(item);
    // A segment is attributed to the turn that contains its midpoint; since the spans are
    // separated by silence, at most one turn matches.
    const double middle = (segment.start + segment.end) / 2;
    std::size_t speaker = 0;
    for (std::size_t t = 0; t < turns.size(); ++t) {
      if (middle >= spans[t].first && middle <= spans[t].second) speaker = turns[t].speaker;
    }
    ASSERT_NE(speaker, 0u) << "segment outside every turn: " << segment.start << "-" << segment.end;
    auto embedding = embedder->compute(segment.samples);
    // Short segments are skipped before their label is recorded, so expected and embeddings stay
    // aligned index for index.
    if (!embedding) continue;  // too short for a feature frame
    expected.push_back(speaker);
    embeddings.push_back(std::move(*embedding));
  }
  // Requires at least one embedding per turn.
  ASSERT_GE(embeddings.size(), turns.size());
  EXPECT_EQ(cluster_embeddings(embeddings, {1, 0.86f}), expected);
}

}  // namespace
}  // namespace orvella::diarization
