// The server-wide bound on temporary disk for converted audio.
#include "src/engines/audio/temp_space.h"

#include <gtest/gtest.h>

namespace orvella::audio {
namespace {

TEST(TempSpace, ReservationsWithinTheBound) {
  TempSpace space(1000);
  auto a = space.reserve(600);
  ASSERT_TRUE(a.reservation);
  auto b = space.reserve(500);
  EXPECT_FALSE(b.reservation);
  EXPECT_EQ(b.refusal, TempSpace::Refusal::InUse);  // room comes back when `a` ends
  auto c = space.reserve(1001);
  EXPECT_FALSE(c.reservation);
  EXPECT_EQ(c.refusal, TempSpace::Refusal::TooLarge);  // never fits
  EXPECT_EQ(space.in_use(), 600u);

  EXPECT_EQ(a.reservation->resize(900), std::nullopt);
  EXPECT_EQ(space.in_use(), 900u);
  auto d = space.reserve(200);
  EXPECT_FALSE(d.reservation);
  EXPECT_EQ(a.reservation->resize(1001), TempSpace::Refusal::TooLarge);
  EXPECT_EQ(a.reservation->bytes(), 900u);  // unchanged by a refusal
  EXPECT_EQ(a.reservation->resize(100), std::nullopt);
  EXPECT_EQ(space.in_use(), 100u);

  d = space.reserve(800);
  ASSERT_TRUE(d.reservation);
  EXPECT_EQ(a.reservation->resize(300), TempSpace::Refusal::InUse);
  a.reservation.reset();
  EXPECT_EQ(space.in_use(), 800u);
  auto moved = std::move(*d.reservation);
  d.reservation.reset();
  EXPECT_EQ(space.in_use(), 800u);  // a moved-from reservation gives nothing back
}

TEST(TempSpace, ZeroMeansNoBound) {
  TempSpace space(0);
  auto a = space.reserve(1ull << 50);
  ASSERT_TRUE(a.reservation);
  EXPECT_EQ(a.reservation->resize(1ull << 60), std::nullopt);
}

}  // namespace
}  // namespace orvella::audio
