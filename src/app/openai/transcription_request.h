#pragma once
// The form fields of POST /v1/audio/transcriptions besides the file, as
// OpenAI's clients send them, read into what this server does with them.
//
// - model: any value is accepted (the one recognizer answers); kept for the log.
// - response_format: json (default), text, srt, vtt, verbose_json, diarized_json.
// - timestamp_granularities[] (or timestamp_granularities): segment and/or
//   word, repeatable; word adds "words" to verbose_json.
// - stream: a yes asks for the answer as server-sent events (json, text and
//   diarized_json only: the formats whose streamed events OpenAI defines).
// - language, prompt, temperature: accepted and not read. The recognizer
//   detects the language itself and decodes greedily.
// Other fields are ignored, as on the native endpoints.

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "src/app/openai/api_error.h"

namespace orvella::openai {

enum class ResponseFormat { Json, Text, Srt, Vtt, VerboseJson, DiarizedJson };

std::string_view to_string(ResponseFormat format);

// The field names the endpoint reads as text.
inline constexpr std::string_view MODEL_FIELD = "model";
inline constexpr std::string_view RESPONSE_FORMAT_FIELD = "response_format";
inline constexpr std::string_view GRANULARITIES_FIELD = "timestamp_granularities[]";
inline constexpr std::string_view GRANULARITIES_FIELD_PLAIN = "timestamp_granularities";
inline constexpr std::string_view STREAM_FIELD = "stream";

struct FieldText {
  std::string_view name;
  std::string_view value;
};

struct TranscriptionRequest {
  std::string model;  // as sent; empty when absent
  ResponseFormat response_format = ResponseFormat::Json;
  bool word_granularity = false;
  bool stream = false;
};

// Reads the fields in order (a later response_format or model replaces an
// earlier one). Errors are 400s naming the field:
// - response_format not one of the six: code "invalid_value";
// - a granularity other than segment or word: code "invalid_value";
// - stream that reads as yes ("1", "on", "yes", "true") with srt, vtt or
//   verbose_json: code "unsupported_value", naming stream.
Result<TranscriptionRequest, ApiError> read_transcription_request(std::span<const FieldText> fields);

}  // namespace orvella::openai
