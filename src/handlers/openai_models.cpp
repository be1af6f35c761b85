/*
 * Answers the models listing with the reported recognizer model name, taking the recognizer
 * folder's modification time as its creation time.
 */
#include "src/handlers/openai_models.h"

#include <sys/stat.h>

#include <cstdint>

#include "src/app_state.h"
#include "src/handlers/json_response.h"
#include "src/openai/model_list.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> openai_models(http::RequestContext& context) {
  struct stat info {};
  const auto folder = context.state->transcriber->recognizer_dir();
  // When stat fails, for instance because the folder does not exist, the creation time is 0 rather
  // than an error.
  const std::int64_t created = ::stat(folder.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtime) : 0;
  co_return json_response(boost::beast::http::status::ok,
                          compact_json(openai::model_list(transcriber::reported_model_name(), created)));
}

}  // namespace orvella::handlers
