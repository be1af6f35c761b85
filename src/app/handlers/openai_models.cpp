#include "src/app/handlers/openai_models.h"

#include <sys/stat.h>

#include <cstdint>

#include "src/app/handlers/json_response.h"
#include "src/app/openai/model_list.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> openai_models(const AppState& state, http::RequestContext&) {
  struct stat info {};
  const auto folder = state.transcriber->recognizer_dir();
  const std::int64_t created = ::stat(folder.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtime) : 0;
  co_return json_response(boost::beast::http::status::ok,
                          compact_json(openai::model_list(transcriber::reported_model_name(), created)));
}

}  // namespace orvella::handlers
