#pragma once
// The diarization answer, serialised as the POST /diarize body.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvella::diarizer {

struct DiarizationSegment {
  double start = 0.0;  // seconds, rounded to milliseconds
  double end = 0.0;
  std::uint64_t speaker = 0;  // labels start at 1
};

struct DiarizationResult {
  double analysis_duration_seconds = 0.0;  // rounded to hundredths
  std::uint64_t unique_speakers = 0;
  std::vector<DiarizationSegment> segments;  // ascending by start
  // The length of the recording in seconds, unrounded; not written by to_json.
  double audio_seconds = 0.0;
  // Speakers named after a known voice: label -> name. Their segments carry
  // "speaker_name" after "speaker" in the JSON; without names the JSON is
  // exactly as before.
  std::map<std::uint64_t, std::string> speaker_names{};
};

nlohmann::ordered_json to_json(const DiarizationResult& result);

}  // namespace orvella::diarizer
