/*
 * Queues segment features by frame count and hands each group to SpeakerEmbedder::embed_batch. add
 * runs a group once it reaches the limit, and run_waiting_group drains the remaining groups from
 * the shortest frame count up. Both pair each result with the caller's index, and waiting_ always
 * counts the segments still queued.
 */
#include "diarization/embedding_batches.h"

#include <algorithm>
#include <utility>

namespace orvella::diarization {

// A batch of 0 is raised to 1, so a group never waits past one segment.
EmbeddingBatches::EmbeddingBatches(std::size_t batch) : batch_(std::max<std::size_t>(batch, 1)) {}

std::vector<IndexedEmbedding> EmbeddingBatches::run(SpeakerEmbedder& embedder, std::vector<Waiting>& group) {
  std::vector<const FeatureMatrix*> batch;
  batch.reserve(group.size());
  for (const Waiting& waiting : group) batch.push_back(&waiting.features);
  auto embeddings = embedder.embed_batch(batch);
  std::vector<IndexedEmbedding> out;
  out.reserve(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) out.push_back({group[i].index, std::move(embeddings[i])});
  group.clear();
  return out;
}

std::vector<IndexedEmbedding> EmbeddingBatches::add(SpeakerEmbedder& embedder, std::size_t index,
                                                    FeatureMatrix features) {
  // A model that takes one segment at a time gains nothing from waiting.
  const std::size_t limit = embedder.batches() ? batch_ : 1;
  // Keyed by rows, so every group passed to embed_batch has the equal frame counts that
  // embed_batch requires.
  auto& group = groups_[features.rows];
  group.push_back({index, std::move(features)});
  ++waiting_;
  if (group.size() < limit) return {};
  waiting_ -= group.size();
  return run(embedder, group);
}

std::vector<IndexedEmbedding> EmbeddingBatches::run_waiting_group(SpeakerEmbedder& embedder) {
  while (!groups_.empty()) {
    auto first = groups_.begin();
    std::vector<Waiting> group = std::move(first->second);
    groups_.erase(first);
    if (group.empty()) continue;
    waiting_ -= group.size();
    return run(embedder, group);
  }
  return {};
}

}  // namespace orvella::diarization
