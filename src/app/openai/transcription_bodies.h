#pragma once
// The JSON and plain-text bodies of POST /v1/audio/transcriptions, built
// from the engines' results. Subtitles are in subtitles.h.
//
// verbose_json segment fields the recognizer has no value for are filled so
// that Whisper-style clients keep every segment: "seek" 0, "tokens" [],
// "temperature" 0.0 (greedy decoding is what temperature 0 means),
// "avg_logprob" 0.0, "compression_ratio" 1.0, "no_speech_prob" 0.0.
// As in OpenAI's answers, a segment's text starts with a space (so that the
// texts joined give the transcript back), and "words" holds words only: the
// recognizer's punctuation marks, which it times as words of their own, are
// left out there (they stay in the texts).
//
// "duration" is the recording's length, and json, verbose_json and
// diarized_json end with "usage":{"type":"duration","seconds":N}, N being the
// length in whole seconds rounded up, as OpenAI bills it.

#include <string>

#include <nlohmann/json.hpp>

#include "src/engines/merge/merge.h"
#include "src/engines/transcriber/result.h"

namespace orvella::openai {

// {"type":"duration","seconds":ceil(audio_seconds)}
nlohmann::ordered_json duration_usage(double audio_seconds);

// {"text":...,"usage":...}
nlohmann::ordered_json json_body(const transcriber::TranscriptionResult& result);

// The transcript and a line break.
std::string text_body(const transcriber::TranscriptionResult& result);

// task "transcribe", language, duration, text, segments; "words" (every
// segment's words in order, as POST /transcribe gives them, without the
// punctuation marks) when with_words; usage.
nlohmann::ordered_json verbose_json_body(const transcriber::TranscriptionResult& result, bool with_words);

// task "transcribe", duration (audio_seconds), text, and segments with id
// ("seg_0", ...), start, end, text, speaker (the labels of POST /inference)
// and type "transcript.text.segment"; usage.
nlohmann::ordered_json diarized_json_body(const merge::MergedTranscript& merged, double audio_seconds);

}  // namespace orvella::openai
