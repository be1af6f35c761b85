#pragma once
// The priority queue of candidate cluster merges: an array-based binary
// min-heap ordered by distance alone. Which of several equal-distance entries
// comes out first decides speaker labels, so the sift procedures are fixed:
//  - push appends and moves the entry up while it is strictly closer than its parent;
//  - pop takes the root, puts the last entry in its place, walks that entry
//    down to a leaf (to the right child unless the right child is strictly
//    farther than the left; to the left child when it is the only one), then
//    moves it up again while it is strictly closer than its parent.
// Distances must not be NaN.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvella::diarization {

struct MergeCandidate {
  std::uint32_t first = 0;   // the cluster that survives the merge
  std::uint32_t second = 0;  // the cluster absorbed into it
  float distance = 0.0f;
};

// The same candidate in 8 bytes, for cluster indices below 65536. Large heaps
// are walked leaf-deep on every pop, so a smaller entry means fewer cache misses.
struct CompactMergeCandidate {
  float distance = 0.0f;
  std::uint32_t clusters = 0;  // first << 16 | second

  CompactMergeCandidate() = default;
  explicit CompactMergeCandidate(const MergeCandidate& c)
      : distance(c.distance), clusters(c.first << 16 | (c.second & 0xFFFFu)) {}
  explicit operator MergeCandidate() const {
    return {clusters >> 16, clusters & 0xFFFFu, distance};
  }
};

// Entry is MergeCandidate or CompactMergeCandidate.
template <class Entry>
class BasicMergeHeap {
 public:
  void reserve(std::size_t count) { entries_.reserve(count); }
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  void push(const MergeCandidate& candidate) {
    entries_.push_back(Entry(candidate));
    sift_up(entries_.size() - 1);
  }

  std::optional<MergeCandidate> pop() {
    if (entries_.empty()) return std::nullopt;
    Entry top = entries_.back();
    entries_.pop_back();
    if (!entries_.empty()) {
      std::swap(top, entries_.front());
      sift_down_to_leaf_then_up();
    }
    return MergeCandidate(top);
  }

 private:
  void sift_up(std::size_t pos) {
    const Entry moving = entries_[pos];
    while (pos > 0) {
      const std::size_t parent = (pos - 1) / 2;
      if (!(moving.distance < entries_[parent].distance)) break;
      entries_[pos] = entries_[parent];
      pos = parent;
    }
    entries_[pos] = moving;
  }

  void sift_down_to_leaf_then_up() {
    const std::size_t end = entries_.size();
    const Entry moving = entries_.front();
    std::size_t pos = 0;
    std::size_t child = 1;
    while (child + 1 < end) {
      if (!(entries_[child + 1].distance > entries_[child].distance)) ++child;
      entries_[pos] = entries_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    if (child + 1 == end) {
      entries_[pos] = entries_[child];
      pos = child;
    }
    entries_[pos] = moving;
    sift_up(pos);
  }

  std::vector<Entry> entries_;
};

using MergeHeap = BasicMergeHeap<MergeCandidate>;
using CompactMergeHeap = BasicMergeHeap<CompactMergeCandidate>;

}  // namespace orvella::diarization
