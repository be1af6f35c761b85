/*
 * Attributes transcript segments, and optionally their words, to diarization speakers by largest
 * summed time overlap, then serialises the result. merge_results copies the transcription and
 * labels each segment. attribute_words can run afterwards to fill in per-word labels, and to_json
 * writes both. Each labelling step numbers the speakers from the diarization's segments in the
 * same way, so a given id gets the same "Speaker n" in segments and in words.
 */
#include "src/engines/merge/merge.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/rounding.h"

namespace orvella::merge {

std::optional<std::uint64_t> find_speaker(double start, double end,
                                          std::span<const diarizer::DiarizationSegment> segments) {
  // Ordered by id, so walking it and keeping only strictly larger totals
  // settles ties on the smallest id.
  std::map<std::uint64_t, double> totals;
  for (const auto& segment : segments) {
    // For a word at 1.0-2.0 s and a segment at 1.5-3.0 s the overlap is 0.5; segments that only
    // touch the word or lie apart from it give zero or less and are skipped.
    double overlap = std::min(end, segment.end) - std::max(start, segment.start);
    if (overlap > 0.0) totals[segment.speaker] += overlap;
  }
  std::optional<std::uint64_t> best;
  double best_total = 0.0;
  for (const auto& [speaker, total] : totals) {
    // With no segments, or none overlapping, totals stays empty and nullopt is returned.
    if (!best || total > best_total) {
      best = speaker;
      best_total = total;
    }
  }
  return best;
}

namespace {

using SpeakerNumbers = std::map<std::uint64_t, std::size_t>;

// Distinct ids in ascending order, numbered from 1.
SpeakerNumbers number_speakers(std::span<const diarizer::DiarizationSegment> segments) {
  SpeakerNumbers numbers;
  // emplace leaves an existing id alone, so repeated ids keep one entry; ids 9, 3, 9 become 3 -> 1
  // and 9 -> 2.
  for (const auto& segment : segments) numbers.emplace(segment.speaker, 0);
  std::size_t next = 1;
  for (auto& [id, number] : numbers) number = next++;
  return numbers;
}

// A speaker named after a known voice goes by that name.
std::string label_of(std::optional<std::uint64_t> speaker, const SpeakerNumbers& numbers,
                     const std::map<std::uint64_t, std::string>& names) {
  if (!speaker) return "Speaker ?";
  if (const auto name = names.find(*speaker); name != names.end()) return name->second;
  // Ids that reach here come from the same segments that were numbered, so at finds them.
  return fmt::format("Speaker {}", numbers.at(*speaker));
}

}  // namespace

MergedTranscript merge_results(const transcriber::TranscriptionResult& transcription,
                               const diarizer::DiarizationResult& diarization, double total_analysis_time,
                               bool parallel_execution) {
  const auto numbers = number_speakers(diarization.segments);

  MergedTranscript merged;
  merged.full_text = transcription.full_text;
  merged.segments.reserve(transcription.segments.size());
  for (const auto& segment : transcription.segments) {
    auto speaker = find_speaker(segment.start, segment.end, diarization.segments);
    // word_speakers starts empty, so to_json writes no per-word speakers until attribute_words
    // runs.
    merged.segments.push_back({segment, label_of(speaker, numbers, diarization.speaker_names), {}});
  }
  merged.language = transcription.language;
  merged.language_probability = transcription.language_probability;
  merged.duration = transcription.duration;
  merged.runtime.transcription = transcription.runtime;
  merged.runtime.diarization = {diarization.analysis_duration_seconds, diarization.unique_speakers};
  merged.runtime.total_analysis_time = round_to_hundredths(total_analysis_time);
  merged.runtime.parallel_execution = parallel_execution;
  return merged;
}

void attribute_words(MergedTranscript& merged, const diarizer::DiarizationResult& diarization) {
  const auto numbers = number_speakers(diarization.segments);
  for (auto& segment : merged.segments) {
    // Cleared first so that a second call replaces the labels instead of appending to them.
    segment.word_speakers.clear();
    segment.word_speakers.reserve(segment.words.size());
    for (const auto& word : segment.words)
      segment.word_speakers.push_back(
          label_of(find_speaker(word.start, word.end, diarization.segments), numbers, diarization.speaker_names));
  }
}

nlohmann::ordered_json to_json(const MergedTranscript& merged) {
  nlohmann::ordered_json runtime;
  runtime["transcription"] = transcriber::to_json(merged.runtime.transcription);
  runtime["diarization"]["total_time"] = merged.runtime.diarization.total_time;
  runtime["diarization"]["unique_speakers"] = merged.runtime.diarization.unique_speakers;
  runtime["total_analysis_time"] = merged.runtime.total_analysis_time;
  runtime["parallel_execution"] = merged.runtime.parallel_execution;

  nlohmann::ordered_json j;
  j["full_text"] = merged.full_text;
  j["segments"] = json_array(merged.segments, [](const AttributedSegment& segment) {
    auto s = transcriber::timed_text_json(segment.text, segment.start, segment.end);
    s["speaker"] = segment.speaker;
    if (segment.words.empty()) return s;
    s["words"] = transcriber::words_json(segment.words);
    // Per-word speakers are written only when there is exactly one label per word; otherwise the
    // words go out without them.
    if (segment.word_speakers.size() == segment.words.size()) {
      for (std::size_t i = 0; i < segment.words.size(); ++i) s["words"][i]["speaker"] = segment.word_speakers[i];
    }
    return s;
  });
  j["language"] = merged.language;
  j["language_probability"] = merged.language_probability;
  j["duration"] = merged.duration;
  j["runtime"] = std::move(runtime);
  return j;
}

}  // namespace orvella::merge
