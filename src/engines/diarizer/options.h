#pragma once
// What a caller may tell the diarization engine about a recording's
// speakers: how many there are, and the voices of some of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvella::diarizer {

// A person's voice: a clip of them alone, as 16 kHz mono samples
// (prepare_known_voices in known_voices.h makes these from what a client sent).
struct KnownVoice {
  std::string name;
  std::vector<std::int16_t> samples;
};

struct DiarizationOptions {
  // Bounds on the number of speakers found; 0 is no bound. The clustering's
  // threshold rule decides within them (cluster.h).
  std::size_t min_speakers = 0;
  std::size_t max_speakers = 0;
  // A found speaker whose voice is close enough to one of these gets its name.
  std::vector<KnownVoice> known_voices;

  bool empty() const noexcept { return min_speakers == 0 && max_speakers == 0 && known_voices.empty(); }
};

}  // namespace orvella::diarizer
