/*
 * Turns the transcription answer into ordered JSON, where keys keep the order they are set in.
 * Segments nest their words, and the runtime record is nested inside the result.
 */
#include "src/engines/transcriber/result.h"

#include "common/json_text.h"

namespace orvella::transcriber {

nlohmann::ordered_json to_json(const Word& word) {
  nlohmann::ordered_json j;
  j["word"] = word.word;
  j["start"] = word.start;
  j["end"] = word.end;
  return j;
}

nlohmann::ordered_json timed_text_json(const std::string& text, double start, double end) {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["start"] = start;
  j["end"] = end;
  return j;
}

nlohmann::ordered_json words_json(const std::vector<Word>& words) {
  return json_array(words, [](const Word& word) { return to_json(word); });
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
  nlohmann::ordered_json j;
  j["full_text"] = result.full_text;
  // Each segment begins with text, start and end from timed_text_json, and words is appended after
  // them, so segment keys keep that order.
  j["segments"] = json_array(result.segments, [](const Segment& segment) {
    auto s = timed_text_json(segment.text, segment.start, segment.end);
    s["words"] = words_json(segment.words);
    return s;
  });
  j["language"] = result.language;
  j["language_probability"] = result.language_probability;
  j["duration"] = result.duration;
  // The first operator[] creates the runtime object, giving the nesting runtime, then
  // transcription; audio_seconds is never written.
  j["runtime"]["transcription"] = to_json(result.runtime);
  return j;
}

}  // namespace orvella::transcriber
