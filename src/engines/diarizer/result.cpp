/*
 * Builds the POST /diarize JSON in a fixed key order, because ordered_json keeps insertion order.
 * A segment gets "speaker_name" only when its label has an entry in speaker_names, and
 * audio_seconds is never written.
 */
#include "src/engines/diarizer/result.h"

#include "common/json_text.h"

namespace orvella::diarizer {

nlohmann::ordered_json to_json(const DiarizationResult& result) {
  nlohmann::ordered_json j;
  j["analysis_duration_seconds"] = result.analysis_duration_seconds;
  j["unique_speakers"] = result.unique_speakers;
  j["segments"] = json_array(result.segments, [&result](const DiarizationSegment& segment) {
    nlohmann::ordered_json s{{"start", segment.start}, {"end", segment.end}, {"speaker", segment.speaker}};
    if (const auto name = result.speaker_names.find(segment.speaker); name != result.speaker_names.end())
      s["speaker_name"] = name->second;
    return s;
  });
  return j;
}

}  // namespace orvella::diarizer
