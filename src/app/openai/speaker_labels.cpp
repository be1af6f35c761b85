/*
 * Merges a transcription with a diarization, then relabels segment speakers. The diarizer's names
 * are used where it has them; otherwise speakers get spreadsheet-style letters A, B, …, Z, AA in
 * order of first appearance.
 */
#include "src/app/openai/speaker_labels.h"

#include <algorithm>
#include <map>

namespace orvella::openai {

std::string speaker_letters(std::size_t index) {
  std::string letters;
  // Bijective base 26: index 0 gives A, 25 gives Z and 26 gives AA (n=27 pushes A, n becomes 1,
  // pushes A). Digits come out least significant first, hence the reverse.
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) letters.push_back(static_cast<char>('A' + (n - 1) % 26));
  std::reverse(letters.begin(), letters.end());
  return letters;
}

void use_openai_speaker_labels(merge::MergedTranscript& merged, const diarizer::DiarizationResult& diarization) {
  std::map<std::uint64_t, std::string> letters;
  for (auto& segment : merged.segments) {
    const auto speaker = merge::find_speaker(segment.start, segment.end, diarization.segments);
    // A segment with no matching speaker keeps whatever speaker the merge gave it.
    if (!speaker) continue;
    if (const auto name = diarization.speaker_names.find(*speaker); name != diarization.speaker_names.end()) {
      segment.speaker = name->second;
      continue;
    }
    // Letters follow the order in which unnamed speakers first appear in the segments, so the
    // first one heard is A. Named speakers take no letter.
    auto [label, added] = letters.try_emplace(*speaker);
    if (added) label->second = speaker_letters(letters.size() - 1);
    segment.speaker = label->second;
  }
}

merge::MergedTranscript diarized_transcript(const transcriber::TranscriptionResult& transcription,
                                            const diarizer::DiarizationResult& diarization, double elapsed_seconds) {
  // Told as a parallel run: the answer does not say how the engines ran.
  auto merged = merge::merge_results(transcription, diarization, elapsed_seconds, true);
  use_openai_speaker_labels(merged, diarization);
  return merged;
}

}  // namespace orvella::openai
