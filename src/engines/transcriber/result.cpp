#include "src/engines/transcriber/result.h"

namespace orvella::transcriber {

nlohmann::ordered_json to_json(const Word& word) {
  nlohmann::ordered_json j;
  j["word"] = word.word;
  j["start"] = word.start;
  j["end"] = word.end;
  return j;
}

nlohmann::ordered_json to_json(const TranscriptionRuntime& runtime) {
  nlohmann::ordered_json j;
  j["load_time"] = runtime.load_time;
  j["transcription_time"] = runtime.transcription_time;
  j["total_time"] = runtime.total_time;
  j["model"] = runtime.model;
  j["chunks"] = runtime.chunks;
  return j;
}

nlohmann::ordered_json to_json(const TranscriptionResult& result) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const auto& segment : result.segments) {
    nlohmann::ordered_json s;
    s["text"] = segment.text;
    s["start"] = segment.start;
    s["end"] = segment.end;
    s["words"] = nlohmann::ordered_json::array();
    for (const auto& word : segment.words) s["words"].push_back(to_json(word));
    segments.push_back(std::move(s));
  }
  nlohmann::ordered_json j;
  j["full_text"] = result.full_text;
  j["segments"] = std::move(segments);
  j["language"] = result.language;
  j["language_probability"] = result.language_probability;
  j["duration"] = result.duration;
  j["runtime"]["transcription"] = to_json(result.runtime);
  return j;
}

}  // namespace orvella::transcriber
