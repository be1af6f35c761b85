#include "diarization/cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "diarization/merge_heap.h"

namespace orvella::diarization {
namespace {

using Embeddings = std::vector<std::vector<float>>;
using Labels = std::vector<std::size_t>;

std::vector<float> at_degrees(double degrees) {
  const double r = degrees * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

struct ClusterCase {
  std::string name;
  Embeddings embeddings;
  Labels expected;
  ClusterConfig config{};
};

class ClusterTable : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterTable, Labels) {
  const ClusterCase& c = GetParam();
  EXPECT_EQ(cluster_embeddings(c.embeddings, c.config), c.expected);
}

// Distances in the comments are 1 - cos of the angle between the vectors;
// the threshold is 0.86 (an angle of about 82 degrees).
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterTable,
    ::testing::Values(
        ClusterCase{"none", {}, {}},
        ClusterCase{"one", {{0.3f, -1.0f}}, {1}},
        ClusterCase{"identical", {{1, 2, 3}, {1, 2, 3}}, {1, 1}},
        ClusterCase{"orthogonal", {{1, 0}, {0, 1}}, {1, 2}},
        ClusterCase{"similarity_just_above_0_14_merges", {at_degrees(0), at_degrees(81)}, {1, 1}},
        ClusterCase{"similarity_just_below_0_14_stays_apart", {at_degrees(0), at_degrees(83)}, {1, 2}},
        // (0,1) at 50 degrees is closer than (1,2) at 60; 2 is 85 degrees
        // from the mean of 0 and 1, so the stale (1,2) entry cannot pull it in.
        ClusterCase{"chain_first_pair_closer", {at_degrees(0), at_degrees(50), at_degrees(110)}, {1, 1, 2}},
        // Same order of merges, but 2 is 70 degrees from the new mean and joins.
        ClusterCase{"chain_first_pair_closer_third_joins_mean",
                    {at_degrees(0), at_degrees(40), at_degrees(90)}, {1, 1, 1}},
        // (1,2) at 50 degrees merges first; the older (0,1) entry then still
        // merges the grown cluster 1 into 0 at its recorded distance.
        ClusterCase{"chain_second_pair_closer", {at_degrees(0), at_degrees(60), at_degrees(110)}, {1, 1, 1}},
        ClusterCase{"two_interleaved_groups", {{1, 0.1f}, {0, 1}, {1, 0}, {0.1f, 1}}, {1, 2, 1, 2}},
        ClusterCase{"opposite_directions", {{1, 1}, {-1, -1}}, {1, 2}},
        ClusterCase{"zero_vector_is_distance_one_from_all", {{0, 0}, {1, 0}, {1, 0}}, {1, 2, 2}},
        ClusterCase{"nan_pairs_are_never_candidates",
                    {{std::numeric_limits<float>::quiet_NaN(), 0}, {1, 0}, {1, 0}}, {1, 2, 2}},
        ClusterCase{"small_clusters_get_label_zero", {{0, 1}, {1, 0}, {1, 0}}, {0, 1, 1}, {2, 0.86f}},
        ClusterCase{"all_small_falls_back_to_labelling_everything", {{1, 0}, {0, 1}, {-1, 0}}, {1, 2, 3},
                    {2, 0.86f}},
        // Four candidates at exactly the same distance 0.5, queued in the
        // order (0,1), (2,3), (3,4), (5,6); (2,4) and everything across the
        // three groups are far apart, and 4 is orthogonal to the mean of 2
        // and 3. The heap yields (0,1), then (3,4), so 4 joins 3 before 3 is
        // merged into 2 and the chain ends up as one speaker. Breaking ties
        // by queueing order would take (2,3) first, drop (3,4) as stale and
        // give [1, 1, 2, 2, 3, 4, 4].
        ClusterCase{"equal_distances_follow_the_heap_procedure",
                    {{0, 0, 0, 1, 1, 0, 0, 0, 0},
                     {0, 0, 0, 0, 1, 1, 0, 0, 0},
                     {1, 1, 0, 0, 0, 0, 0, 0, 0},
                     {0, 1, 1, 0, 0, 0, 0, 0, 0},
                     {-1, 0, 1, 0, 0, 0, 0, 0, 0},
                     {0, 0, 0, 0, 0, 0, 1, 1, 0},
                     {0, 0, 0, 0, 0, 0, 0, 1, 1}},
                    {1, 1, 2, 2, 2, 3, 3}}),
    [](const auto& info) { return info.param.name; });

TEST(CosineDistance, KnownValues) {
  const std::vector<float> a{1, 2, 3};
  const std::vector<float> opposite{-2, -4, -6};
  const std::vector<float> zero{0, 0, 0};
  EXPECT_NEAR(cosine_distance(a, a), 0.0f, 1e-6f);
  EXPECT_NEAR(cosine_distance(a, opposite), 2.0f, 1e-6f);
  EXPECT_EQ(cosine_distance(a, zero), 1.0f);
  EXPECT_EQ(cosine_distance(zero, zero), 1.0f);
  EXPECT_NEAR(cosine_distance(std::vector<float>{1, 0}, std::vector<float>{0, 3}), 1.0f, 1e-7f);
}

template <class Heap>
class MergeHeapTest : public ::testing::Test {
 protected:
  // Pushes one entry per distance, named by its position, and pops them all.
  static std::vector<std::uint32_t> pop_order(const std::vector<float>& distances) {
    Heap heap;
    for (std::uint32_t i = 0; i < distances.size(); ++i) heap.push({i, 999 - i, distances[i]});
    std::vector<std::uint32_t> order;
    while (auto entry = heap.pop()) {
      EXPECT_EQ(entry->second, 999 - entry->first);
      EXPECT_EQ(entry->distance, distances[entry->first]);
      order.push_back(entry->first);
    }
    return order;
  }
};
using HeapTypes = ::testing::Types<MergeHeap, CompactMergeHeap>;
TYPED_TEST_SUITE(MergeHeapTest, HeapTypes);

TYPED_TEST(MergeHeapTest, EqualDistancesComeOutInTheProcedureOrder) {
  EXPECT_EQ(this->pop_order({0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}),
            (std::vector<std::uint32_t>{0, 2, 5, 6, 4, 1, 3}));
}

TYPED_TEST(MergeHeapTest, SmallestDistanceFirstWithTiesInProcedureOrder) {
  EXPECT_EQ(this->pop_order({3, 1, 2, 1, 3, 2, 1}), (std::vector<std::uint32_t>{1, 6, 3, 5, 2, 0, 4}));
  EXPECT_TRUE(this->pop_order({}).empty());
}

}  // namespace
}  // namespace orvella::diarization
