#pragma once
// Segments waiting for their embeddings, gathered into batches of equal frame
// counts (SpeakerEmbedder::embed_batch): segments of one length are rare
// next to each other but common over a recording, so each length has its own
// group, run when it holds a full batch and at the end. Results come back
// with the index the caller gave, not in the order of the calls.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "diarization/embedding.h"
#include "diarization/fbank.h"

namespace orvella::diarization {

struct IndexedEmbedding {
  std::size_t index = 0;  // as given to add()
  Result<std::vector<float>, std::string> embedding = std::vector<float>{};
};

class EmbeddingBatches {
 public:
  // `batch`: the segments per run (at least one); 1 embeds each as it comes.
  explicit EmbeddingBatches(std::size_t batch);

  // Queues one segment's features; when its length's group is full, runs it
  // and returns its results (empty otherwise).
  std::vector<IndexedEmbedding> add(SpeakerEmbedder& embedder, std::size_t index, FeatureMatrix features);

  // Runs one group still waiting (the shortest frames first), as one batch
  // however small; nothing when none waits. Called until waiting() is 0 at
  // the end, so a caller can stop or pause between groups.
  std::vector<IndexedEmbedding> run_waiting_group(SpeakerEmbedder& embedder);

  // Segments queued and not yet run.
  std::size_t waiting() const noexcept { return waiting_; }

 private:
  struct Waiting {
    std::size_t index;
    FeatureMatrix features;
  };
  static std::vector<IndexedEmbedding> run(SpeakerEmbedder& embedder, std::vector<Waiting>& group);

  std::size_t batch_;
  std::size_t waiting_ = 0;
  std::map<std::size_t, std::vector<Waiting>> groups_;  // by frame count
};

}  // namespace orvella::diarization
