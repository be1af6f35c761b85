/*
 * Reads the transcription endpoint's form fields, in the order sent, into a TranscriptionRequest
 * or the first 400 ApiError. FORMAT_NAMES maps ResponseFormat to its wire name and back. Fields
 * accepted without effect are collected by note_ignored, and ignored_list joins them for the
 * response header. The stream check runs only after every field is read, so it applies whatever
 * order stream and response_format arrive in.
 */
#include "src/app/openai/transcription_request.h"

#include <algorithm>
#include <charconv>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "src/engines/transcriber/languages.h"

namespace orvella::openai {
namespace {

// One table serves both format_named and to_string, so the names accepted and the names reported
// come from the same entries.
constexpr std::array<std::pair<ResponseFormat, std::string_view>, 6> FORMAT_NAMES = {{
    {ResponseFormat::Json, "json"},
    {ResponseFormat::Text, "text"},
    {ResponseFormat::Srt, "srt"},
    {ResponseFormat::Vtt, "vtt"},
    {ResponseFormat::VerboseJson, "verbose_json"},
    {ResponseFormat::DiarizedJson, "diarized_json"},
}};

// The match is exact and case-sensitive, so "JSON" is refused.
std::optional<ResponseFormat> format_named(std::string_view name) {
  for (const auto& [format, text] : FORMAT_NAMES)
    if (text == name) return format;
  return std::nullopt;
}

// The yes/no rule of the native endpoints' options.
bool reads_as_yes(std::string_view value) {
  // The match ignores case, so "TRUE" and "On" read as yes; anything else, including an empty
  // value, reads as no.
  static constexpr std::array<std::string_view, 4> YES = {"1", "on", "yes", "true"};
  return std::any_of(YES.begin(), YES.end(),
                     [value](std::string_view word) { return text::equals_ignoring_case(value, word); });
}

ApiError invalid(std::string_view param, std::string message, std::string_view code) {
  return ApiError{400, std::move(message), std::string(param), std::string(code)};
}

void note_ignored(TranscriptionRequest& request, std::string_view field) {
  // Keeps only the name before any "[": "chunking_strategy[type]" and
  // "chunking_strategy[threshold]" both record "chunking_strategy", and it is recorded once.
  const auto name = field.substr(0, field.find('['));
  if (std::find(request.ignored.begin(), request.ignored.end(), name) == request.ignored.end())
    request.ignored.emplace_back(name);
}

// A temperature as OpenAI takes it: a decimal number from 0 to 1.
std::optional<double> read_temperature(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  // The fixed format refuses exponents, so "1e-1" fails. Trailing text such as "0.5x" leaves ptr
  // short of end, so it fails too.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // The negated range test also refuses a NaN, which compares false both ways; infinities fall
  // outside 1.
  if (text.empty() || ec != std::errc{} || ptr != end || !(value >= 0.0 && value <= 1.0)) return std::nullopt;
  return value;
}

std::string language_list() {
  std::string list;
  for (auto code : transcriber::TRANSCRIBED_LANGUAGES) {
    if (!list.empty()) list += ", ";
    list += code;
  }
  return list;
}

}  // namespace

std::string_view to_string(ResponseFormat format) {
  for (const auto& [f, text] : FORMAT_NAMES)
    if (f == format) return text;
  // Reached only for a value that is not in FORMAT_NAMES.
  return "json";
}

std::string ignored_list(const TranscriptionRequest& request) {
  std::string list;
  for (const auto& name : request.ignored) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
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
      // Repeated granularity fields add up: once word is sent, a later segment does not clear it.
      if (value == "word") request.word_granularity = true;
      else if (value != "segment")
        return fail(invalid(name, fmt::format("Unsupported timestamp granularity '{}': use segment or word", value),
                            "invalid_value"));
    } else if (name == STREAM_FIELD) {
      // Each stream field replaces the one before it, so the last one decides.
      request.stream = reads_as_yes(value);
    } else if (name == LANGUAGE_FIELD) {
      // An empty language counts as absent and keeps any earlier one.
      if (value.empty()) continue;
      if (!transcriber::transcribes_language(value))
        return fail(invalid(name,
                            fmt::format("Unsupported language '{}': use an ISO-639-1 code of a language the model "
                                        "transcribes ({})",
                                        value, language_list()),
                            "invalid_value"));
      request.language = std::string(value);
      note_ignored(request, name);  // the recognizer detects the language itself
    } else if (name == TEMPERATURE_FIELD) {
      if (value.empty()) continue;
      const auto temperature = read_temperature(value);
      if (!temperature)
        return fail(invalid(name, fmt::format("Invalid temperature '{}': use a number from 0 to 1", value),
                            "invalid_value"));
      // Decoding already works as temperature 0 does, so only a nonzero value is reported as
      // ignored; the value itself is not stored.
      if (*temperature != 0.0) note_ignored(request, name);  // decoding is greedy, as at temperature 0
    } else if (std::find(IGNORED_FIELDS.begin(), IGNORED_FIELDS.end(), name) != IGNORED_FIELDS.end()) {
      note_ignored(request, name);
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
