#include "src/app/openai/transcription_request.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace orvella::openai {
namespace {

constexpr std::array<std::pair<ResponseFormat, std::string_view>, 6> FORMAT_NAMES = {{
    {ResponseFormat::Json, "json"},
    {ResponseFormat::Text, "text"},
    {ResponseFormat::Srt, "srt"},
    {ResponseFormat::Vtt, "vtt"},
    {ResponseFormat::VerboseJson, "verbose_json"},
    {ResponseFormat::DiarizedJson, "diarized_json"},
}};

std::optional<ResponseFormat> format_named(std::string_view name) {
  for (const auto& [format, text] : FORMAT_NAMES)
    if (text == name) return format;
  return std::nullopt;
}

// The yes/no rule of the native endpoints' options.
bool reads_as_yes(std::string_view value) {
  static constexpr std::array<std::string_view, 4> YES = {"1", "on", "yes", "true"};
  return std::any_of(YES.begin(), YES.end(),
                     [value](std::string_view word) { return text::equals_ignoring_case(value, word); });
}

ApiError invalid(std::string_view param, std::string message, std::string_view code) {
  return ApiError{400, std::move(message), std::string(param), std::string(code)};
}

}  // namespace

std::string_view to_string(ResponseFormat format) {
  for (const auto& [f, text] : FORMAT_NAMES)
    if (f == format) return text;
  return "json";
}

Result<TranscriptionRequest, ApiError> read_transcription_request(std::span<const FieldText> fields) {
  TranscriptionRequest request;
  for (const auto& [name, value] : fields) {
    if (name == MODEL_FIELD) {
      request.model = std::string(value);
    } else if (name == RESPONSE_FORMAT_FIELD) {
      const auto format = format_named(value);
      if (!format)
        return fail(invalid(name,
                            fmt::format("Unsupported response_format '{}': use json, text, srt, vtt, verbose_json "
                                        "or diarized_json",
                                        value),
                            "invalid_value"));
      request.response_format = *format;
    } else if (name == GRANULARITIES_FIELD || name == GRANULARITIES_FIELD_PLAIN) {
      if (value == "word") request.word_granularity = true;
      else if (value != "segment")
        return fail(invalid(name, fmt::format("Unsupported timestamp granularity '{}': use segment or word", value),
                            "invalid_value"));
    } else if (name == STREAM_FIELD) {
      request.stream = reads_as_yes(value);
    }
  }
  const auto format = request.response_format;
  if (request.stream && format != ResponseFormat::Json && format != ResponseFormat::Text &&
      format != ResponseFormat::DiarizedJson)
    return fail(invalid(STREAM_FIELD,
                        fmt::format("Streaming is not supported for response_format '{}': use json, text or "
                                    "diarized_json, or send stream=false",
                                    to_string(format)),
                        "unsupported_value"));
  return request;
}

}  // namespace orvella::openai
