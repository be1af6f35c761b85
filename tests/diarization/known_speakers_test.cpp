#include "diarization/known_speakers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace orvella::diarization {
namespace {

using Vectors = std::vector<std::vector<float>>;

std::vector<float> at_degrees(double degrees) {
  const double r = degrees * std::numbers::pi / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// label, reference
using Naming = std::vector<std::pair<std::size_t, std::size_t>>;

struct NamingCase {
  std::string name;
  Vectors embeddings;
  std::vector<std::size_t> labels;
  Vectors references;
  std::vector<std::string> names;
  Naming expected;
};

class NameSpeakers : public ::testing::TestWithParam<NamingCase> {};

TEST_P(NameSpeakers, BestMatchesFirst) {
  const auto& c = GetParam();
  Naming got;
  for (const auto& n : name_speakers(c.embeddings, c.labels, c.references, c.names, 0.5f)) {
    got.emplace_back(n.label, n.reference);
    EXPECT_GT(n.similarity, 0.5f);
  }
  EXPECT_EQ(got, c.expected);
}

// Similarities in the comments are cosines; the bound is 0.5 (60 degrees).
INSTANTIATE_TEST_SUITE_P(
    Cases, NameSpeakers,
    ::testing::Values(
        NamingCase{"each_reference_names_its_speaker",
                   {at_degrees(0), at_degrees(90), at_degrees(10)},
                   {1, 2, 1},
                   {at_degrees(95), at_degrees(0)},
                   {"Bo", "Al"},
                   {{1, 1}, {2, 0}}},
        // Speaker 1's members lie 70 degrees either side of the reference,
        // too far each, but their mean points straight at it.
        NamingCase{"centroid_is_the_mean_of_the_members",
                   {at_degrees(-70), at_degrees(70)},
                   {1, 1},
                   {at_degrees(0)},
                   {"Al"},
                   {{1, 0}}},
        NamingCase{"unrelated_reference_names_nothing",
                   {at_degrees(0), at_degrees(90)},
                   {1, 2},
                   {at_degrees(225)},
                   {"Cy"},
                   {}},
        NamingCase{"similarity_must_exceed_the_bound",
                   {at_degrees(0)},
                   {1},
                   {at_degrees(61)},
                   {"Al"},
                   {}},
        // Both references are closest to speaker 1: the closer one (Al, 5
        // degrees) names it; Bo (20 degrees from 1) takes speaker 2 (50 degrees).
        NamingCase{"a_speaker_gets_one_name_the_best",
                   {at_degrees(0), at_degrees(70)},
                   {1, 2},
                   {at_degrees(20), at_degrees(5)},
                   {"Bo", "Al"},
                   {{1, 1}, {2, 0}}},
        // Two clips of Al: Al names only the closer speaker.
        NamingCase{"a_name_goes_to_one_speaker",
                   {at_degrees(0), at_degrees(30)},
                   {1, 2},
                   {at_degrees(2), at_degrees(27)},
                   {"Al", "Al"},
                   {{1, 0}}},
        // Equal similarity to both speakers: the lower label wins.
        NamingCase{"ties_go_to_the_lower_label",
                   {at_degrees(-20), at_degrees(20)},
                   {2, 1},
                   {at_degrees(0)},
                   {"Al"},
                   {{1, 0}}},
        NamingCase{"ties_go_to_the_lower_reference",
                   {at_degrees(0)},
                   {1},
                   {at_degrees(10), at_degrees(-10)},
                   {"Bo", "Al"},
                   {{1, 0}}},
        NamingCase{"label_zero_is_no_speaker", {at_degrees(0)}, {0}, {at_degrees(0)}, {"Al"}, {}},
        NamingCase{"nan_names_nothing",
                   {{std::numeric_limits<float>::quiet_NaN(), 0.0f}},
                   {1},
                   {at_degrees(0)},
                   {"Al"},
                   {}},
        NamingCase{"no_references", {at_degrees(0)}, {1}, {}, {}, {}},
        NamingCase{"no_embeddings", {}, {}, {at_degrees(0)}, {"Al"}, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvella::diarization
