#pragma once
// Speaker clustering: agglomerative, centroid linkage, cosine distance.
//
// Every pair of embeddings within `threshold` becomes a merge candidate; the
// closest candidate (by the distance recorded when it was queued) is merged
// first, its first cluster absorbing the second, and the survivor's centroid
// is recomputed as the plain mean of its members' embeddings. Candidates that
// name an absorbed cluster are dropped when they come up; the others are used
// with their recorded distance even if a cluster has grown since. Clustering
// stops when no candidate is left. Ties between equal distances are broken by
// the heap procedure of merge_heap.h, so labels are reproducible.

#include <cstddef>
#include <span>
#include <vector>

namespace orvella::diarization {

struct ClusterConfig {
  // Clusters with fewer members get label 0, unless that would leave every label 0.
  std::size_t min_cluster_size = 1;
  float threshold = 0.86f;
};

// 1 - dot(a, b) / (|a| |b| + 1e-8) in single precision: 0 for equal
// directions, 2 for opposite ones, 1 whenever either vector is zero.
// The vectors must have the same length.
float cosine_distance(std::span<const float> a, std::span<const float> b);

// One label per embedding, in input order: 1, 2, 3, ... in order of first
// appearance; 0 for an embedding whose cluster is below min_cluster_size.
// Embeddings are expected to have one common length (that of the first);
// missing values of a shorter one count as zeros and extra values are ignored.
std::vector<std::size_t> cluster_embeddings(std::span<const std::vector<float>> embeddings,
                                            const ClusterConfig& config);

}  // namespace orvella::diarization
