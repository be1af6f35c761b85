/*
 * Keeps the application's route table, dispatching by exact path and then by method. Unknown paths
 * go to the fallback, and a known path without the method gets 405 with an Allow header.
 * make_router registers the service's endpoints with not_found as the fallback.
 */
#include "src/router.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "src/handlers/aio.h"
#include "src/handlers/diarize.h"
#include "src/handlers/health.h"
#include "src/handlers/ready.h"
#include "src/handlers/transcribe.h"
#include "src/handlers/not_found.h"
#include "src/handlers/openai_models.h"
#include "src/handlers/openai_transcriptions.h"
#include "src/handlers/ui.h"

namespace orvella {

namespace beast_http = boost::beast::http;

Router::Router(http::Handler fallback) : fallback_(std::move(fallback)) {}

Router& Router::route(beast_http::verb method, std::string path, http::Handler handler) {
  // A path's routes keep their registration order. A duplicate method is kept too, but find
  // returns the first one.
  routes_[std::move(path)].push_back(Route{method, std::move(handler)});
  return *this;
}

const http::Handler* Router::find(const std::vector<Route>& routes, beast_http::verb method) const {
  for (const auto& r : routes)
    if (r.method == method) return &r.handler;
  // The recursion goes one level only, since GET is not HEAD.
  if (method == beast_http::verb::head) return find(routes, beast_http::verb::get);
  return nullptr;
}

boost::asio::awaitable<http::Response> Router::dispatch(http::RequestContext& context) const {
  // The lookup by string_view makes no copy of the path.
  auto entry = routes_.find(std::string_view(context.head.path));
  if (entry == routes_.end()) co_return co_await fallback_(context);
  if (const http::Handler* handler = find(entry->second, context.head.method)) co_return co_await (*handler)(context);

  // 11 is the HTTP/1.1 version.
  http::Response response{beast_http::status::method_not_allowed, 11};
  std::string allow;
  for (const auto& r : entry->second) {
    if (!allow.empty()) allow += ',';
    allow += std::string(beast_http::to_string(r.method));
    // For example, GET and POST routes on one path give "GET,HEAD,POST".
    if (r.method == beast_http::verb::get) allow += ",HEAD";
  }
  response.set(beast_http::field::allow, allow);
  co_return response;
}

Router make_router() {
  Router router(handlers::not_found);
  router.get("/", handlers::health);
  router.get("/health", handlers::health);
  router.get("/ready", handlers::ready);
  router.post("/transcribe", handlers::transcribe);
  router.post("/diarize", handlers::diarize);
  router.post("/inference", handlers::inference);
  router.post("/v1/audio/transcriptions", handlers::openai_transcriptions);
  router.get("/v1/models", handlers::openai_models);
  // Each UI route is served by GET, and so also answers HEAD.
  for (auto& ui : handlers::ui_routes()) router.get(std::move(ui.path), std::move(ui.handler));
  return router;
}

}  // namespace orvella
