#include "diarization/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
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

ClusterConfig bounded(std::size_t min_clusters, std::size_t max_clusters) {
  return {.min_cluster_size = 1, .threshold = 0.86f, .min_clusters = min_clusters, .max_clusters = max_clusters};
}

// Five directions: 0-10 and 100-115 degrees are the only pairs within the
// threshold, (0,1) the closer one; beyond it, 200 is closest to the 100-115
// group (95 degrees from its mean), which is 100 degrees from the 0-10 group.
// The threshold rule alone gives [1, 1, 2, 2, 3].
Embeddings five_directions() {
  return {at_degrees(0), at_degrees(10), at_degrees(100), at_degrees(115), at_degrees(200)};
}
// Four orthogonal vectors: every pair, and every pair a merge makes, lies at
// exactly distance 1, so past the threshold the heap procedure alone decides.
const Embeddings ORTHOGONAL = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

INSTANTIATE_TEST_SUITE_P(
    SpeakerCountBounds, ClusterTable,
    ::testing::Values(
        ClusterCase{"exactly_three_is_the_threshold_result", five_directions(), {1, 1, 2, 2, 3}, bounded(3, 3)},
        // Past the threshold the closest remaining pair merges first.
        ClusterCase{"exactly_two_merges_past_the_threshold", five_directions(), {1, 1, 2, 2, 2}, bounded(2, 2)},
        ClusterCase{"exactly_one", five_directions(), {1, 1, 1, 1, 1}, bounded(1, 1)},
        // Only the closest pair within the threshold merges before the count is reached.
        ClusterCase{"exactly_four_stops_within_the_threshold", five_directions(), {1, 1, 2, 3, 4}, bounded(4, 4)},
        ClusterCase{"exactly_as_many_as_embeddings", five_directions(), {1, 2, 3, 4, 5}, bounded(5, 5)},
        ClusterCase{"more_than_embeddings_gives_one_each", five_directions(), {1, 2, 3, 4, 5}, bounded(7, 7)},
        ClusterCase{"min_above_the_threshold_result_stops_early", five_directions(), {1, 1, 2, 3, 4},
                    bounded(4, 0)},
        ClusterCase{"min_below_the_threshold_result_changes_nothing", five_directions(), {1, 1, 2, 2, 3},
                    bounded(2, 0)},
        ClusterCase{"max_below_the_threshold_result_merges_on", five_directions(), {1, 1, 2, 2, 2}, bounded(0, 2)},
        ClusterCase{"max_at_the_threshold_result_changes_nothing", five_directions(), {1, 1, 2, 2, 3},
                    bounded(0, 3)},
        ClusterCase{"min_and_max_around_the_threshold_result", five_directions(), {1, 1, 2, 2, 3}, bounded(2, 4)},
        ClusterCase{"one_embedding_with_a_count", {{1, 0}}, {1}, bounded(3, 3)},
        ClusterCase{"orthogonal_without_bounds", ORTHOGONAL, {1, 2, 3, 4}},
        // Six candidates at distance 1 queued (0,1) ... (2,3): the root, (0,1), merges.
        ClusterCase{"orthogonal_ties_at_most_three", ORTHOGONAL, {1, 1, 2, 3}, bounded(0, 3)},
        // Then the survivor's new entries (0,2), (0,3) join the six at the same
        // distance; the heap procedure yields (0,3) next, not the older (0,2).
        ClusterCase{"orthogonal_ties_at_most_two", ORTHOGONAL, {1, 1, 2, 1}, bounded(0, 2)},
        ClusterCase{"orthogonal_ties_at_most_one", ORTHOGONAL, {1, 1, 1, 1}, bounded(0, 1)},
        // A NaN embedding is never a candidate, even past the threshold.
        ClusterCase{"nan_stays_apart_past_the_threshold",
                    {{std::numeric_limits<float>::quiet_NaN(), 0}, {1, 0}, {0, 1}}, {1, 2, 2}, bounded(1, 1)}),
    [](const auto& info) { return info.param.name; });

// Bounds that the threshold rule already meets change nothing, whatever the
// embeddings: the same merges, in the same order, give the same labels.
TEST(ClusterBounds, BoundsMetByTheThresholdRuleChangeNothing) {
  std::mt19937 rng(27);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Embeddings embeddings(5 + round % 30, std::vector<float>(8));
    for (auto& e : embeddings)
      for (auto& v : e) v = normal(rng);
    const auto plain = cluster_embeddings(embeddings, ClusterConfig{});
    const std::size_t count = *std::max_element(plain.begin(), plain.end());
    EXPECT_EQ(cluster_embeddings(embeddings, bounded(count, count)), plain);
    EXPECT_EQ(cluster_embeddings(embeddings, bounded(1, count)), plain);
    EXPECT_EQ(cluster_embeddings(embeddings, bounded(count, 64)), plain);
    EXPECT_EQ(cluster_embeddings(embeddings, bounded(0, count + 1)), plain);
    // A bound that binds gives that many clusters exactly.
    const std::size_t wanted = 1 + round % count;
    const auto forced = cluster_embeddings(embeddings, bounded(wanted, wanted));
    EXPECT_EQ(*std::max_element(forced.begin(), forced.end()), wanted);
  }
}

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
