#pragma once
// The transcription answer, serialised as the POST /transcribe body.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvella::transcriber {

struct Word {
  std::string word;
  double start = 0.0;
  double end = 0.0;
};

struct Segment {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  std::vector<Word> words;
};

struct TranscriptionRuntime {
  double load_time = 0.0;
  double transcription_time = 0.0;
  double total_time = 0.0;
  std::string model;
  std::uint64_t chunks = 0;
};

struct TranscriptionResult {
  std::string full_text;
  std::vector<Segment> segments;
  std::string language = "auto";
  double language_probability = 1.0;
  double duration = 0.0;
  TranscriptionRuntime runtime;  // written under "runtime" -> "transcription"
  // The length of the recording in seconds, unrounded; not written by to_json.
  double audio_seconds = 0.0;
};

// Keys in declaration order. Doubles come out in shortest round-trip form with
// a fraction kept (1.0), non-finite values as null.
nlohmann::ordered_json to_json(const Word& word);
// The keys every transcript segment begins with, in this order: "text",
// "start", "end".
nlohmann::ordered_json timed_text_json(const std::string& text, double start, double end);
// The words as a JSON array of to_json(word).
nlohmann::ordered_json words_json(const std::vector<Word>& words);
nlohmann::ordered_json to_json(const TranscriptionRuntime& runtime);
nlohmann::ordered_json to_json(const TranscriptionResult& result);

}  // namespace orvella::transcriber
