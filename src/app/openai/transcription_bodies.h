#pragma once
// The JSON and plain-text bodies of POST /v1/audio/transcriptions, built
// from the engines' results. Subtitles are in subtitles.h.
//
// verbose_json segment fields the recognizer has no value for are filled so
// that Whisper-style clients keep every segment: "seek" 0, "tokens" [],
// "temperature" 0.0 (greedy decoding is what temperature 0 means),
// "avg_logprob" 0.0, "compression_ratio" 1.0, "no_speech_prob" 0.0.
// "duration" is the transcription's own: the end of its last segment.

#include <string>

#include <nlohmann/json.hpp>

#include "src/engines/merge/merge.h"
#include "src/engines/transcriber/result.h"

namespace orvella::openai {

// {"text":...}
nlohmann::ordered_json json_body(const transcriber::TranscriptionResult& result);

// The transcript and a line break.
std::string text_body(const transcriber::TranscriptionResult& result);

// task "transcribe", language, duration, text, segments; "words" (every
// segment's words in order, as POST /transcribe gives them) when with_words.
nlohmann::ordered_json verbose_json_body(const transcriber::TranscriptionResult& result, bool with_words);

// task "transcribe", duration, text, and segments with id ("seg_0", ...),
// start, end, text, speaker (the labels of POST /inference) and type
// "transcript.text.segment".
nlohmann::ordered_json diarized_json_body(const merge::MergedTranscript& merged);

}  // namespace orvella::openai
