#include "src/app/openai/transcription_bodies.h"

#include <fmt/format.h>

namespace orvella::openai {

nlohmann::ordered_json json_body(const transcriber::TranscriptionResult& result) {
  nlohmann::ordered_json j;
  j["text"] = result.full_text;
  return j;
}

std::string text_body(const transcriber::TranscriptionResult& result) { return result.full_text + '\n'; }

nlohmann::ordered_json verbose_json_body(const transcriber::TranscriptionResult& result, bool with_words) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    const auto& segment = result.segments[i];
    nlohmann::ordered_json s;
    s["id"] = i;
    s["seek"] = 0;
    s["start"] = segment.start;
    s["end"] = segment.end;
    s["text"] = segment.text;
    s["tokens"] = nlohmann::ordered_json::array();
    s["temperature"] = 0.0;
    s["avg_logprob"] = 0.0;
    s["compression_ratio"] = 1.0;
    s["no_speech_prob"] = 0.0;
    segments.push_back(std::move(s));
    if (with_words)
      for (const auto& word : segment.words) words.push_back(transcriber::to_json(word));
  }
  nlohmann::ordered_json j;
  j["task"] = "transcribe";
  j["language"] = result.language;
  j["duration"] = result.duration;
  j["text"] = result.full_text;
  j["segments"] = std::move(segments);
  if (with_words) j["words"] = std::move(words);
  return j;
}

nlohmann::ordered_json diarized_json_body(const merge::MergedTranscript& merged) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < merged.segments.size(); ++i) {
    const auto& segment = merged.segments[i];
    nlohmann::ordered_json s;
    s["id"] = fmt::format("seg_{}", i);
    s["start"] = segment.start;
    s["end"] = segment.end;
    s["text"] = segment.text;
    s["speaker"] = segment.speaker;
    s["type"] = "transcript.text.segment";
    segments.push_back(std::move(s));
  }
  nlohmann::ordered_json j;
  j["task"] = "transcribe";
  j["duration"] = merged.duration;
  j["text"] = merged.full_text;
  j["segments"] = std::move(segments);
  return j;
}

}  // namespace orvella::openai
