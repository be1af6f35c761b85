// Known speakers' clips under the server's bound on temporary disk: a clip
// whose conversion finds no room fails as a server-side I/O error naming the
// bound (it once dereferenced an absent file error and crashed the server).
#include "src/engines/diarizer/known_voices.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/engines/audio/temp_space.h"
#include "tests/service/audio_test_support.h"

namespace orvella::diarizer {
namespace {

TEST(KnownVoices, NoRoomOnTheTemporaryDiskIsAnIoError) {
  testing::StandInTools tools;
  tools.ffprobe(testing::probe_json("44100", 2, "5.0"));  // needs conversion: 5 s, about 160 kB
  tools.ffmpeg_writing(testing::wav16({}));

  const struct {
    const char* name;
    std::uint64_t limit;
    bool held_by_others;
    std::string reason;
  } cases[] = {
      {"bound smaller than the clip", 1000, false,
       "could not be converted: the converted audio needs more temporary disk space than the limit of 1000 bytes "
       "(--max-temp-bytes)"},
      {"room held by others", 1'000'000, true,
       "could not be converted: temporary disk space for converted audio is in use by other requests "
       "(--max-temp-bytes 1000000); try again later"},
  };
  for (const auto& c : cases) {
    audio::AudioBudget budget;
    budget.temp_space = std::make_shared<audio::TempSpace>(c.limit);
    auto held = budget.temp_space->reserve(c.held_by_others ? c.limit : 0);
    const std::vector<SpeakerReference> references{{"Alice", "not really audio", ".mp3"}};
    auto voices = prepare_known_voices(tools.dir(), budget, references, {});
    ASSERT_FALSE(voices) << c.name;
    EXPECT_EQ(voices.error().kind, ReferenceError::Kind::Io) << c.name;
    EXPECT_EQ(voices.error().index, 0u) << c.name;
    EXPECT_EQ(voices.error().reason, c.reason) << c.name;
    EXPECT_TRUE(tools.calls("ffmpeg").empty()) << c.name;  // refused before converting
  }
}

}  // namespace
}  // namespace orvella::diarizer
