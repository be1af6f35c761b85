#pragma once
// The route table: exact path match (the query string plays no part, and
// there is no trailing-slash or case folding), then the method.
//
//   known path, known method   -> the route's handler
//   known path, other method   -> 405 with an empty body and an Allow header
//   unknown path, any method   -> the fallback handler
//
// A GET route also answers HEAD (the connection sends the head only).
// No route has a body-size limit: handlers that want the body stream it
// through RequestContext::body, and GET handlers never read it.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "src/http_types.h"

namespace orvella {

class Router {
 public:
  explicit Router(http::Handler fallback);

  Router& route(boost::beast::http::verb method, std::string path, http::Handler handler);
  Router& get(std::string path, http::Handler handler) {
    return route(boost::beast::http::verb::get, std::move(path), std::move(handler));
  }
  Router& post(std::string path, http::Handler handler) {
    return route(boost::beast::http::verb::post, std::move(path), std::move(handler));
  }

  // Runs the handler chosen for context.head (method and path).
  boost::asio::awaitable<http::Response> dispatch(http::RequestContext& context) const;

 private:
  struct Route {
    boost::beast::http::verb method;
    http::Handler handler;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  const http::Handler* find(const std::vector<Route>& routes, boost::beast::http::verb method) const;

  std::unordered_map<std::string, std::vector<Route>, PathHash, std::equal_to<>> routes_;
  http::Handler fallback_;
};

// Orvella's route table: GET "/" and "/health" to health, GET "/ready" to
// readiness, the upload endpoints, GET "/ui" and its files (the transcript
// page), every other path to not-found.
Router make_router();

}  // namespace orvella
