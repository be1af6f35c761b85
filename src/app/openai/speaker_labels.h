#pragma once
// The speaker labels of the diarized_json answer, as OpenAI's API gives
// them: anonymous speakers are "A", "B", ... in the order they first speak in
// the answer's segments; a speaker named after a known voice goes by that
// name and takes no letter. A segment no speaker overlaps keeps "Speaker ?".
// (POST /inference keeps its "Speaker N" labels.)

#include <cstddef>
#include <string>

#include "src/engines/diarizer/result.h"
#include "src/engines/merge/merge.h"
#include "src/engines/transcriber/result.h"

namespace orvella::openai {

// The label of the n-th anonymous speaker, from 0: "A" ... "Z", then "AA",
// "AB", ... "ZZ", "AAA", ... as spreadsheet columns are named.
std::string speaker_letters(std::size_t index);

// Relabels every segment of `merged`, which merge_results built from `diarization`.
void use_openai_speaker_labels(merge::MergedTranscript& merged, const diarizer::DiarizationResult& diarization);

// The transcript of a diarized_json answer (whole, streamed or a job's):
// both results merged, with these labels. `elapsed_seconds` is the run's time.
merge::MergedTranscript diarized_transcript(const transcriber::TranscriptionResult& transcription,
                                            const diarizer::DiarizationResult& diarization, double elapsed_seconds);

}  // namespace orvella::openai
