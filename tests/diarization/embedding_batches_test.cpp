/*
 * Checks that running speaker embeddings through EmbeddingBatches gives the same vectors as
 * computing each segment alone. The batched helper hands each segment's features to add under its
 * index and keeps whatever add returns. It then drains the rest with run_waiting_group until
 * waiting is zero, and expects one further drain to return nothing. Results are keyed by index, so
 * a batch may return segments in any order, and an index seen twice fails the test. With a model
 * that runs one segment at a time, add must return that segment's own embedding at once.
 */
#include "diarization/embedding_batches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace orvella::diarization {
namespace {

namespace fs = std::filesystem;

// speaker-batch.onnx takes any batch size and pools mean and deviation over
// time; the shipped stand-in takes one segment per run.
const fs::path kBatchModel = fs::path(ORVELLA_TEST_DATA) / "diarization" / "speaker-batch.onnx";
const fs::path kSingleModel = fs::path(ORVELLA_TEST_MODELS) / "wespeaker-voxceleb-resnet34-LM.onnx";

// Gaussian noise with a standard deviation of 3000. It is clamped into the int16 range before the
// cast, so an outlier cannot wrap. A given seed reproduces the same samples on each call.
std::vector<std::int16_t> noise(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 3000.0f);
  std::vector<std::int16_t> samples(count);
  for (auto& s : samples) s = static_cast<std::int16_t>(std::clamp(normal(rng), -32768.0f, 32767.0f));
  return samples;
}

// create reports failure through its result; the error is thrown so a test stops at an unusable
// model.
SpeakerEmbedder open(const fs::path& model) {
  auto embedder = SpeakerEmbedder::create(model, DiarizationProvider::Cpu, 2);
  if (!embedder) throw std::runtime_error(embedder.error());
  return std::move(*embedder);
}

// Segments of a few lengths, several of each, interleaved as a recording gives them.
std::vector<std::vector<std::int16_t>> segments() {
  // Six segments of 4000 and three of 8000 give equal lengths to group, while 12000, 2400 and 400
  // stand alone.
  const std::size_t lengths[] = {4000, 8000, 4000, 12000, 8000, 4000, 4000, 8000, 4000, 2400, 4000, 400};
  std::vector<std::vector<std::int16_t>> out;
  // The seed 100 + i gives each segment its own noise, and the same noise each time segments() is
  // called.
  for (std::size_t i = 0; i < std::size(lengths); ++i) out.push_back(noise(lengths[i], 100 + static_cast<unsigned>(i)));
  return out;
}

// Each segment's embedding through the batches, by the index it was given.
std::map<std::size_t, std::vector<float>> batched(SpeakerEmbedder& embedder, std::size_t batch) {
  EmbeddingBatches batches(batch);
  std::map<std::size_t, std::vector<float>> out;
  const auto keep = [&](std::vector<IndexedEmbedding> results) {
    for (auto& result : results) {
      EXPECT_TRUE(result.embedding) << result.embedding.error();
      // A segment returned both by add and by a later drain, or by two drains, would trip this.
      EXPECT_FALSE(out.contains(result.index)) << "index " << result.index << " came back twice";
      if (result.embedding) out[result.index] = std::move(*result.embedding);
    }
  };
  const auto all = segments();
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto features = SpeakerEmbedder::features(all[i]);
    EXPECT_TRUE(features) << features.error();
    // add may return embeddings for this segment, for earlier ones, or none while the group is
    // still filling.
    if (features) keep(batches.add(embedder, i, std::move(*features)));
  }
  while (batches.waiting() > 0) keep(batches.run_waiting_group(embedder));
  // A drain on an empty queue must return an empty list.
  EXPECT_TRUE(batches.run_waiting_group(embedder).empty());
  return out;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0.0f;
  // Iterates over a's length only, so b must be at least as long as a.
  for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

TEST(EmbeddingBatches, ABatchedEmbeddingIsTheUnbatchedOne) {
  auto embedder = open(kBatchModel);
  ASSERT_TRUE(embedder.batches());
  const auto all = segments();
  // Batch size 1 runs every segment alone, and 8 is larger than the six segments of the most
  // common length.
  for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(batch);
    const auto embeddings = batched(embedder, batch);
    ASSERT_EQ(embeddings.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto alone = embedder.compute(all[i]);
      ASSERT_TRUE(alone) << alone.error();
      ASSERT_EQ(embeddings.at(i).size(), alone->size()) << "segment " << i;
      // The batched and the single result may differ only by floating-point rounding.
      EXPECT_LE(largest_difference(embeddings.at(i), *alone), 1e-5f) << "segment " << i;
    }
  }
}

// The difference is real: the same frames padded give another embedding, so
// only equal lengths may share a run.
TEST(EmbeddingBatches, PaddingWouldChangeTheEmbedding) {
  auto embedder = open(kBatchModel);
  const auto samples = noise(8000, 7);
  auto padded = samples;
  // The same 8000 samples are followed by 1600 zeros.
  padded.resize(9600, 0);
  const auto plain = embedder.compute(samples);
  const auto longer = embedder.compute(padded);
  ASSERT_TRUE(plain && longer);
  // The threshold sits far above the 1e-5 that batched and single runs may differ by.
  EXPECT_GT(largest_difference(*plain, *longer), 1e-3f);
}

TEST(EmbeddingBatches, AModelOfOneSegmentPerRunEmbedsEachAsItComes) {
  auto embedder = open(kSingleModel);
  EXPECT_FALSE(embedder.batches());
  EmbeddingBatches batches(8);
  const auto all = segments();
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto features = SpeakerEmbedder::features(all[i]);
    ASSERT_TRUE(features);
    const auto results = batches.add(embedder, i, std::move(*features));
    // Nothing is held back: each add returns exactly one result, for the index just given.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].index, i);
    const auto alone = embedder.compute(all[i]);
    ASSERT_TRUE(results[0].embedding && alone);
    // Exact equality, since the one-segment path should produce the same computation as compute.
    EXPECT_EQ(*results[0].embedding, *alone);
  }
  // No segment is left waiting, so no drain is needed.
  EXPECT_EQ(batches.waiting(), 0u);
}

}  // namespace
}  // namespace orvella::diarization
