/*
 * Builds the transcription endpoint's response bodies from engine results. json and text carry
 * only the transcript, verbose_json adds per-segment fields and, when asked, words, and
 * diarized_json is built from a merged transcript with speaker labels. Every JSON body ends with
 * the object from duration_usage, so all formats bill the same whole seconds.
 */
#include "src/app/openai/transcription_bodies.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "asr/unicode_text.h"

namespace orvella::openai {

nlohmann::ordered_json duration_usage(double audio_seconds) {
  nlohmann::ordered_json usage;
  usage["type"] = "duration";
  // Negative lengths count as 0 and any fraction rounds up: 12.1 s gives 13, and 12.0 gives 12.
  usage["seconds"] = static_cast<std::int64_t>(std::ceil(std::max(audio_seconds, 0.0)));
  return usage;
}

nlohmann::ordered_json json_body(const transcriber::TranscriptionResult& result) {
  nlohmann::ordered_json j;
  j["text"] = result.full_text;
  j["usage"] = duration_usage(result.audio_seconds);
  return j;
}

std::string text_body(const transcriber::TranscriptionResult& result) { return result.full_text + '\n'; }

nlohmann::ordered_json verbose_json_body(const transcriber::TranscriptionResult& result, bool with_words) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    const auto& segment = result.segments[i];
    nlohmann::ordered_json s;
    // Ids here are plain indexes, unlike diarized_json's "seg_N" strings.
    s["id"] = i;
    s["seek"] = 0;
    s["start"] = segment.start;
    s["end"] = segment.end;
    // An empty text stays empty rather than becoming a lone space.
    s["text"] = segment.text.empty() ? segment.text : " " + segment.text;
    s["tokens"] = nlohmann::ordered_json::array();
    s["temperature"] = 0.0;
    s["avg_logprob"] = 0.0;
    s["compression_ratio"] = 1.0;
    s["no_speech_prob"] = 0.0;
    segments.push_back(std::move(s));
    // Words of all segments go into one flat array in segment order, and a word that
    // all_ascii_punctuation accepts is left out.
    if (with_words)
      for (const auto& word : segment.words)
        if (!asr::text::all_ascii_punctuation(word.word)) words.push_back(transcriber::to_json(word));
  }
  nlohmann::ordered_json j;
  j["task"] = "transcribe";
  j["language"] = result.language;
  // duration keeps the exact length, while usage rounds it up.
  j["duration"] = result.audio_seconds;
  j["text"] = result.full_text;
  j["segments"] = std::move(segments);
  if (with_words) j["words"] = std::move(words);
  j["usage"] = duration_usage(result.audio_seconds);
  return j;
}

nlohmann::ordered_json diarized_json_body(const merge::MergedTranscript& merged, double audio_seconds) {
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < merged.segments.size(); ++i) {
    const auto& segment = merged.segments[i];
    nlohmann::ordered_json s;
    // These are the same "seg_N" ids that segment_events gives in a stream.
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
  j["duration"] = audio_seconds;
  j["text"] = merged.full_text;
  j["segments"] = std::move(segments);
  j["usage"] = duration_usage(audio_seconds);
  return j;
}

}  // namespace orvella::openai
