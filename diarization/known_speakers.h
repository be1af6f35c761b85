#pragma once
// Naming found speakers after known voices. Each speaker's centroid (the
// plain mean of its members' embeddings) is compared with the embedding of
// every reference clip by cosine similarity; pairs above the bound are taken
// from the most similar down, and a pair is used only when its speaker has no
// name yet and its name was not given to another speaker. Equal similarities
// go to the lower label, then to the lower reference index, so the naming is
// reproducible.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace orvella::diarization {

struct SpeakerName {
  std::size_t label = 0;      // as cluster_embeddings numbers speakers
  std::size_t reference = 0;  // index into the references
  float similarity = 0.0f;    // 1 - cosine_distance of centroid and reference
};

// The names given, ascending by label. labels holds one label per embedding
// (0 belongs to no speaker and is never named); names holds one name per
// reference, and references that share a name are clips of one person, whose
// name goes to one speaker at most. Similarity must be strictly greater than
// min_similarity; a NaN similarity names nothing.
std::vector<SpeakerName> name_speakers(std::span<const std::vector<float>> embeddings,
                                       std::span<const std::size_t> labels,
                                       std::span<const std::vector<float>> references,
                                       std::span<const std::string> names, float min_similarity);

}  // namespace orvella::diarization
