/*
 * Serves the model list and single-model lookups. Each model is dated by the recognizer folder's
 * modification time. A lookup's id is the percent-decoded part of the path after
 * OPENAI_MODELS_PREFIX, compared against the reported name and its aliases.
 */
#include "src/app/handlers/openai_models.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "src/app/handlers/json_response.h"
#include "src/app/handlers/openai_error_response.h"
#include "src/app/handlers/query_string.h"
#include "src/app/openai/model_list.h"

namespace orvella::handlers {

namespace {

std::int64_t model_created(const AppState& state) {
  struct stat info {};
  const auto folder = state.transcriber->recognizer_dir();
  // A folder that cannot be stat'ed gives 0 instead of an error, so the listing still answers.
  return ::stat(folder.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtime) : 0;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the '%'. For "a%4" with i at 1, i + 2 is 3, equal to
    // the size, so the input is rejected.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Digit values 2 and 15 give 2 * 16 + 15 = 47. A '+' is copied as it is, not turned into a
    // space.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

boost::asio::awaitable<http::Response> openai_models(const AppState& state, http::RequestContext&) {
  co_return json_response(boost::beast::http::status::ok,
                          compact_json(openai::model_list(transcriber::reported_model_name(), model_created(state))));
}

boost::asio::awaitable<http::Response> openai_model(const AppState& state, http::RequestContext& context) {
  const std::string_view path = context.head.path;
  // std::min keeps substr within range when the path is shorter than the prefix, giving an empty
  // id rather than throwing.
  const auto id = percent_decode(path.substr(std::min(path.size(), OPENAI_MODELS_PREFIX.size())));
  const auto name = transcriber::reported_model_name();
  // The names OpenAI's clients send for transcription are answered by the
  // one model too, so they can be looked up as well.
  if (id && (*id == name || openai::is_model_alias(*id)))
    co_return json_response(boost::beast::http::status::ok,
                            compact_json(openai::model_object(*id, model_created(state))));
  // After a malformed escape, the message quotes the raw, undecoded tail of the path.
  const std::string shown = id ? *id : std::string(path.substr(OPENAI_MODELS_PREFIX.size()));
  co_return api_error_response({404, "The model '" + shown + "' does not exist", "model", "model_not_found"});
}

}  // namespace orvella::handlers
