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
//
// Bounds on the number of clusters (a speaker count the caller knows) bend
// that rule at its two ends, and leave it untouched otherwise:
//  - min_clusters: merging stops as soon as that many clusters remain, even
//    with candidates left within the threshold;
//  - max_clusters: when the threshold rule ends with more clusters than that,
//    merging goes on past the threshold. Every pair of remaining clusters is
//    queued again, in ascending index order, with the distance of their
//    current centroids, and merged by the same procedure (closest recorded
//    distance first, first index survives, new entries for the survivor,
//    stale entries dropped) until max_clusters remain. Pairs whose distance
//    is NaN are never queued, so such embeddings may keep it from getting there.
// Fewer embeddings than min_clusters give one cluster each. Without bounds
// (both 0) the result is exactly that of the threshold rule alone.

#include <cstddef>
#include <span>
#include <vector>

namespace orvella::diarization {

struct ClusterConfig {
  // Clusters with fewer members get label 0, unless that would leave every label 0.
  std::size_t min_cluster_size = 1;
  float threshold = 0.86f;
  std::size_t min_clusters = 0;  // 0: no lower bound
  std::size_t max_clusters = 0;  // 0: no upper bound; must not be below min_clusters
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
