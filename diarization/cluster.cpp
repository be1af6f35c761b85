/*
 * Groups speaker embeddings by agglomerative clustering with centroid linkage. cluster_embeddings
 * handles zero or one embedding itself; otherwise it builds an Agglomeration, which copies the
 * embeddings into a zero-padded row-major matrix and makes each one its own cluster. It then
 * queues every pair within the threshold and merges by the threshold rule, stopping at
 * min_clusters. When max_clusters is set, it merges past the threshold down to that count, and
 * finally numbers the clusters. The merge heap type is a template parameter chosen from the
 * embedding count, and both heap types are driven by the same code.
 */
#include "diarization/cluster.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>

#include "diarization/merge_heap.h"

namespace orvella::diarization {
namespace {

using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Both spans are viewed in place as Eigen vectors and must have the same length; every row used by
// the clustering has dims_ values.
float dot(std::span<const float> a, std::span<const float> b) {
  const Eigen::Map<const Eigen::VectorXf> x(a.data(), static_cast<Eigen::Index>(a.size()));
  const Eigen::Map<const Eigen::VectorXf> y(b.data(), static_cast<Eigen::Index>(b.size()));
  return x.dot(y);
}

float norm(std::span<const float> a) { return std::sqrt(dot(a, a)); }

// The one place the distance formula lives, so that cosine_distance and the
// clustering (which caches norms) give bit-identical results.
float distance_from(float product, float norm_a, float norm_b) {
  // The 1e-8 only matters when a norm is zero; for norms 5 and 5 with product 25 it is lost in
  // float rounding and the distance is exactly 0.
  return 1.0f - product / (norm_a * norm_b + 0.00000001f);
}

// All working state of one clustering call; clusters are named by the index
// of the embedding they started from.
template <class Heap>
class Agglomeration {
 public:
  // The caller guarantees at least two embeddings, so front() is valid; the matrix starts zeroed,
  // so a short embedding keeps zeros in its missing columns. Every cluster starts as a single
  // member with size 1 and assignment to itself.
  Agglomeration(std::span<const std::vector<float>> embeddings, float threshold)
      : count_(embeddings.size()),
        dims_(embeddings.front().size()),
        threshold_(threshold),
        embeddings_(RowMatrix::Zero(static_cast<Eigen::Index>(count_), static_cast<Eigen::Index>(dims_))),
        assignment_(count_),
        sizes_(count_, 1),
        active_(count_, true),
        active_count_(count_),
        members_(count_) {
    for (std::size_t i = 0; i < count_; ++i) {
      const std::vector<float>& e = embeddings[i];
      std::copy_n(e.begin(), std::min(e.size(), dims_), row(embeddings_, i).begin());
      assignment_[i] = i;
      members_[i] = {static_cast<std::uint32_t>(i)};
    }
    centroids_ = embeddings_;
    norms_.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) norms_[i] = norm(row(centroids_, i));
  }

  void queue_initial_candidates() {
    // All pairs, e.g. 6 for 4 embeddings; count_ is at least 2 here, so the subtraction cannot
    // wrap.
    heap_.reserve(count_ * (count_ - 1) / 2);
    for (std::size_t i = 0; i < count_; ++i) {
      // Pairs are queued with the lower index first, so the lower index survives a merge.
      for (std::size_t j = i + 1; j < count_; ++j) queue_if_close(i, j, threshold_);
    }
  }

  // The threshold rule, stopping early once `floor` clusters remain.
  void merge_until_done(std::size_t floor) {
    // With one cluster left every queued entry names an absorbed cluster and
    // would only be discarded, so draining the heap is skipped.
    while (active_count_ > std::max<std::size_t>(floor, 1)) {
      const auto candidate = heap_.pop();
      if (!candidate) break;
      const std::size_t a = candidate->first;
      const std::size_t b = candidate->second;
      if (!active_[a] || !active_[b]) continue;
      // Reached only for a live pair: the first such entry beyond the threshold stops the rule.
      if (candidate->distance > threshold_) break;
      merge(a, b);
      // New candidates use the survivor's fresh centroid and put it first, so it survives again if
      // one of them is chosen.
      for (std::size_t k = 0; k < count_; ++k) {
        if (k != a && active_[k]) queue_if_close(a, k, threshold_);
      }
    }
  }

  // Past the threshold: every remaining pair becomes a candidate, and the
  // closest are merged until no more than `ceiling` clusters remain.
  void merge_down_to(std::size_t ceiling) {
    // ceiling is at least 1 here, so a merge only happens with at least two clusters left.
    if (active_count_ <= ceiling) return;
    constexpr float ANY = std::numeric_limits<float>::infinity();
    heap_ = Heap();  // the threshold rule's leftovers are all beyond it or stale
    heap_.reserve(active_count_ * (active_count_ - 1) / 2);
    for (std::size_t i = 0; i < count_; ++i) {
      if (!active_[i]) continue;
      for (std::size_t j = i + 1; j < count_; ++j) {
        // An infinite limit admits every finite distance, so only NaN pairs are left out.
        if (active_[j]) queue_if_close(i, j, ANY);
      }
    }
    // If the heap runs dry (NaN pairs) more than `ceiling` clusters remain.
    while (active_count_ > ceiling) {
      const auto candidate = heap_.pop();
      if (!candidate) break;
      const std::size_t a = candidate->first;
      const std::size_t b = candidate->second;
      if (!active_[a] || !active_[b]) continue;
      merge(a, b);
      for (std::size_t k = 0; k < count_; ++k) {
        if (k != a && active_[k]) queue_if_close(a, k, ANY);
      }
    }
  }

  // Labels follow the first appearance of each cluster in embedding order. With sizes {3,1,1} and
  // min_cluster_size 2 the members of the big cluster get 1 and the rest 0; with min 5 every label
  // would be 0, so the second pass labels all clusters 1, 2, 3.
  std::vector<std::size_t> labels(std::size_t min_cluster_size) const {
    std::vector<std::size_t> result(count_, 0);
    std::vector<std::size_t> label_of_cluster(count_, 0);
    std::size_t next = 1;
    const auto pass = [&](bool check_size) {
      for (std::size_t k = 0; k < count_; ++k) {
        const std::size_t c = assignment_[k];
        if (check_size && sizes_[c] < min_cluster_size) continue;
        if (label_of_cluster[c] == 0) label_of_cluster[c] = next++;
        result[k] = label_of_cluster[c];
      }
    };
    pass(true);
    if (std::all_of(result.begin(), result.end(), [](std::size_t l) { return l == 0; })) pass(false);
    return result;
  }

 private:
  // Row-major storage keeps each row contiguous, which is what lets a row be handed out as a span.
  static std::span<float> row(RowMatrix& m, std::size_t i) {
    return {m.data() + i * static_cast<std::size_t>(m.cols()), static_cast<std::size_t>(m.cols())};
  }
  static std::span<const float> row(const RowMatrix& m, std::size_t i) {
    return {m.data() + i * static_cast<std::size_t>(m.cols()), static_cast<std::size_t>(m.cols())};
  }

  void queue_if_close(std::size_t a, std::size_t b, float limit) {
    const float d = distance_from(dot(row(centroids_, a), row(centroids_, b)), norms_[a], norms_[b]);
    if (d <= limit) {  // false for NaN
      heap_.push({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), d});
    }
  }

  // Only b's members need reassigning, since a's already point to a; b keeps no members and size
  // 0.
  void merge(std::size_t a, std::size_t b) {
    active_[b] = false;
    --active_count_;
    sizes_[a] += sizes_[b];
    sizes_[b] = 0;
    for (std::uint32_t m : members_[b]) assignment_[m] = a;

    std::vector<std::uint32_t> joined;
    joined.reserve(members_[a].size() + members_[b].size());
    std::merge(members_[a].begin(), members_[a].end(), members_[b].begin(), members_[b].end(),
               std::back_inserter(joined));
    members_[a] = std::move(joined);
    members_[b] = {};

    // The centroid is the mean of the members' own embeddings, summed in
    // ascending member order, never a mean of earlier centroids.
    auto centroid = centroids_.row(static_cast<Eigen::Index>(a));
    centroid.setZero();
    for (std::uint32_t m : members_[a]) centroid += embeddings_.row(m);
    centroid /= static_cast<float>(members_[a].size());
    // The cached norm must follow the new centroid, because queue_if_close reads norms_ rather
    // than recomputing them.
    norms_[a] = norm(row(centroids_, a));
  }

  std::size_t count_;
  std::size_t dims_;
  float threshold_;
  RowMatrix embeddings_;
  RowMatrix centroids_;
  std::vector<float> norms_;
  // Maps each embedding to the index of the active cluster that holds it.
  std::vector<std::size_t> assignment_;
  std::vector<std::size_t> sizes_;
  std::vector<bool> active_;
  std::size_t active_count_;
  std::vector<std::vector<std::uint32_t>> members_;  // ascending embedding indices
  Heap heap_;
};

}  // namespace

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  return distance_from(dot(a, b), norm(a), norm(b));
}

std::vector<std::size_t> cluster_embeddings(std::span<const std::vector<float>> embeddings,
                                            const ClusterConfig& config) {
  if (embeddings.empty()) return {};
  // A single embedding is always labelled 1, which matches what the size fallback in labels would
  // give.
  if (embeddings.size() == 1) return {1};
  const auto run = [&]<class Heap>() {
    Agglomeration<Heap> clustering(embeddings, config.threshold);
    clustering.queue_initial_candidates();
    clustering.merge_until_done(config.min_clusters);
    if (config.max_clusters != 0) clustering.merge_down_to(config.max_clusters);
    return clustering.labels(config.min_cluster_size);
  };
  // Up to 65536 embeddings use CompactMergeHeap, larger inputs MergeHeap.
  if (embeddings.size() <= 0x10000) return run.operator()<CompactMergeHeap>();
  return run.operator()<MergeHeap>();
}

}  // namespace orvella::diarization
