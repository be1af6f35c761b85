/*
 * Names clustered speakers after reference voices. centroids_of averages the embeddings of each
 * non-zero label. name_speakers scores every centroid against every reference of the same
 * dimension, sorts the pairs above the bound from most to least similar, and greedily keeps a pair
 * only while both its label and its name are still free.
 */
#include "diarization/known_speakers.h"

#include <algorithm>
#include <map>
#include <set>

#include "diarization/cluster.h"

namespace orvella::diarization {
namespace {

// Label -> mean of its members' embeddings, summed in input order.
std::map<std::size_t, std::vector<float>> centroids_of(std::span<const std::vector<float>> embeddings,
                                                       std::span<const std::size_t> labels) {
  std::map<std::size_t, std::vector<float>> sums;
  std::map<std::size_t, std::size_t> counts;
  // Entries past the shorter of the two spans are ignored.
  const std::size_t count = std::min(embeddings.size(), labels.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (labels[i] == 0) continue;
    auto& sum = sums[labels[i]];
    // Embeddings of different lengths grow the sum to the longest one; a shorter embedding adds
    // only to the leading entries.
    if (sum.size() < embeddings[i].size()) sum.resize(embeddings[i].size(), 0.0f);
    for (std::size_t d = 0; d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
    ++counts[labels[i]];
  }
  for (auto& [label, sum] : sums) {
    for (float& v : sum) v /= static_cast<float>(counts[label]);
  }
  return sums;
}

}  // namespace

std::vector<SpeakerName> name_speakers(std::span<const std::vector<float>> embeddings,
                                       std::span<const std::size_t> labels,
                                       std::span<const std::vector<float>> references,
                                       std::span<const std::string> names, float min_similarity) {
  const auto centroids = centroids_of(embeddings, labels);
  std::vector<SpeakerName> candidates;
  // Centroids come in ascending label order and references in index order, so the stable sort
  // keeps equal similarities in that order.
  for (const auto& [label, centroid] : centroids) {
    for (std::size_t r = 0; r < references.size() && r < names.size(); ++r) {
      // A reference of another dimension is never compared.
      if (references[r].size() != centroid.size()) continue;
      const float similarity = 1.0f - cosine_distance(centroid, references[r]);
      if (similarity > min_similarity) candidates.push_back({label, r, similarity});  // false for NaN
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SpeakerName& a, const SpeakerName& b) { return a.similarity > b.similarity; });

  std::vector<SpeakerName> given;
  std::set<std::size_t> named_labels;
  std::set<std::string> used_names;
  for (const auto& candidate : candidates) {
    // Checked by name rather than by reference index, so several clips of one person name at most
    // one speaker.
    if (named_labels.contains(candidate.label) || used_names.contains(names[candidate.reference])) continue;
    named_labels.insert(candidate.label);
    used_names.insert(names[candidate.reference]);
    given.push_back(candidate);
  }
  std::sort(given.begin(), given.end(), [](const SpeakerName& a, const SpeakerName& b) { return a.label < b.label; });
  return given;
}

}  // namespace orvella::diarization
