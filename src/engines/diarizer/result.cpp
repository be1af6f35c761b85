#include "src/engines/diarizer/result.h"

namespace orvella::diarizer {

nlohmann::ordered_json to_json(const DiarizationResult& result) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const auto& segment : result.segments) {
    nlohmann::ordered_json s;
    s["start"] = segment.start;
    s["end"] = segment.end;
    s["speaker"] = segment.speaker;
    segments.push_back(std::move(s));
  }
  nlohmann::ordered_json j;
  j["analysis_duration_seconds"] = result.analysis_duration_seconds;
  j["unique_speakers"] = result.unique_speakers;
  j["segments"] = std::move(segments);
  return j;
}

}  // namespace orvella::diarizer
