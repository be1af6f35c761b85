#pragma once
// Speaker attribution: joins a transcription and a diarization of the same
// recording into one transcript whose segments carry speaker labels.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/engines/diarizer/result.h"
#include "src/engines/transcriber/result.h"

namespace orvella::merge {

// A transcript segment (its "words" key omitted when it has none) with the
// speaker it is attributed to.
struct AttributedSegment : transcriber::Segment {
  std::string speaker;  // "Speaker {n}", a known speaker's name, or "Speaker ?"
  // Empty unless attribute_words ran; then one label per word, written as
  // each word's "speaker" after its "end".
  std::vector<std::string> word_speakers;
};

struct DiarizationRuntime {
  double total_time = 0.0;
  std::uint64_t unique_speakers = 0;
};

struct CombinedRuntime {
  transcriber::TranscriptionRuntime transcription;
  DiarizationRuntime diarization;
  double total_analysis_time = 0.0;  // rounded to hundredths
  bool parallel_execution = false;
};

struct MergedTranscript {
  std::string full_text;
  std::vector<AttributedSegment> segments;
  std::string language;
  double language_probability = 0.0;
  double duration = 0.0;
  CombinedRuntime runtime;
};

// The speaker id with the largest summed overlap with [start, end], or none
// when nothing overlaps by a positive amount. Equal totals go to the smallest id.
std::optional<std::uint64_t> find_speaker(double start, double end,
                                          std::span<const diarizer::DiarizationSegment> segments);

MergedTranscript merge_results(const transcriber::TranscriptionResult& transcription,
                               const diarizer::DiarizationResult& diarization, double total_analysis_time,
                               bool parallel_execution);

// Gives every word of every segment the label of the speaker it overlaps
// most, by find_speaker's rule and the numbering of merge_results ("Speaker ?"
// when none), so a speaker change inside a sentence shows. Without a call
// words carry no speaker and the JSON stays as before.
void attribute_words(MergedTranscript& merged, const diarizer::DiarizationResult& diarization);

nlohmann::ordered_json to_json(const MergedTranscript& merged);

}  // namespace orvella::merge
