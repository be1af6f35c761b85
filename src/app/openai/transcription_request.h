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
// - language: one of the ISO-639-1 codes the recognizer transcribes, else
//   refused; it does not steer the recognizer, which detects the language
//   itself, and is reported back in verbose_json.
// - temperature: a number from 0 to 1, else refused; decoding is greedy
//   (temperature 0), so any other value is ignored.
// - prompt, chunking_strategy, include[], known OpenAI fields this server
//   does not act on: accepted and ignored.
// The fields accepted but not acted on are listed in `ignored`, which the
// endpoint sends back in X-Orvella-Ignored. Other fields are dropped unread,
// as on the native endpoints.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
inline constexpr std::string_view LANGUAGE_FIELD = "language";
inline constexpr std::string_view TEMPERATURE_FIELD = "temperature";
// Fields of OpenAI's transcription API that are accepted and not acted on,
// as its clients spell them in a form (an object's members as name[member],
// a list's items as name[]). They are listed by their name alone.
inline constexpr std::array<std::string_view, 10> IGNORED_FIELDS = {
    "prompt",          "chunking_strategy", "chunking_strategy[type]", "chunking_strategy[silence_duration_ms]",
    "chunking_strategy[threshold]", "chunking_strategy[prefix_padding_ms]", "include[]", "include",
    "keywords[]",      "languages[]"};
// The response header that lists them.
inline constexpr std::string_view IGNORED_HEADER = "X-Orvella-Ignored";

struct FieldText {
  std::string_view name;
  std::string_view value;
};

struct TranscriptionRequest {
  std::string model;  // as sent; empty when absent
  ResponseFormat response_format = ResponseFormat::Json;
  bool word_granularity = false;
  bool stream = false;
  std::string language;  // as sent, once checked; empty when absent
  // The fields sent that were accepted and not acted on, each name once, in
  // the order first sent.
  std::vector<std::string> ignored;
};

// Reads the fields in order (a later response_format or model replaces an
// earlier one). Errors are 400s naming the field:
// - response_format not one of the six: code "invalid_value";
// - a granularity other than segment or word: code "invalid_value";
// - stream that reads as yes ("1", "on", "yes", "true") with srt, vtt or
//   verbose_json: code "unsupported_value", naming stream;
// - a language the recognizer does not transcribe, or a temperature that is
//   not a number from 0 to 1: code "invalid_value".
Result<TranscriptionRequest, ApiError> read_transcription_request(std::span<const FieldText> fields);

// The ignored fields as X-Orvella-Ignored lists them ("prompt, temperature");
// empty when there are none.
std::string ignored_list(const TranscriptionRequest& request);

}  // namespace orvella::openai
