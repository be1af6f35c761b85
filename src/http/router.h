#pragma once
// The route table: exact path match (the query string plays no part, and
// there is no trailing-slash or case folding), then the method.
//
//   known path, known method   -> the route's handler
//   known path, other method   -> 405 with an empty body and an Allow header
//   unknown path, any method   -> the fallback handler
//
// A prefix route (route_prefix) serves every path that starts with its
// prefix and has no exact route, the longest prefix first.
//
// Layers (wrap) run around all of this, the first added outermost: each gets
// the request and the rest of the chain, and may answer itself or pass on
// and amend the answer (access control, cross-origin headers, metrics).
//
// A GET route also answers HEAD (the connection sends the head only).
// No route has a body-size limit: handlers that want the body stream it
// through RequestContext::body, and GET handlers never read it.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include "src/http/http_types.h"

namespace orvella::http {

class Router {
 public:
  // The rest of the chain, as a layer sees it.
  using Next = std::function<boost::asio::awaitable<Response>(RequestContext&)>;
  using Layer = std::function<boost::asio::awaitable<Response>(RequestContext&, const Next&)>;

  explicit Router(Handler fallback);

  Router& route(boost::beast::http::verb method, std::string path, Handler handler);
  Router& get(std::string path, Handler handler) {
    return route(boost::beast::http::verb::get, std::move(path), std::move(handler));
  }
  Router& post(std::string path, Handler handler) {
    return route(boost::beast::http::verb::post, std::move(path), std::move(handler));
  }
  Router& route_prefix(boost::beast::http::verb method, std::string prefix, Handler handler);
  Router& wrap(Layer layer);

  // The route pattern a path is served by: the exact path or the prefix
  // (with a trailing "*"), or nullptr for the fallback. The text lives as
  // long as the router.
  const std::string* pattern_for(std::string_view path) const;
  // Every route pattern, exact paths then prefixes.
  std::vector<std::string> patterns() const;

  // Runs the handler chosen for context.head (method and path).
  boost::asio::awaitable<Response> dispatch(RequestContext& context) const;

 private:
  struct Route {
    boost::beast::http::verb method;
    Handler handler;
  };
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct Prefix {
    std::string prefix;
    std::string pattern;  // prefix + "*"
    std::vector<Route> routes;
  };
  const Handler* find(const std::vector<Route>& routes, boost::beast::http::verb method) const;
  const std::vector<Route>* routes_for(std::string_view path) const;
  boost::asio::awaitable<Response> route_request(RequestContext& context) const;
  boost::asio::awaitable<Response> run_layers(std::size_t index, RequestContext& context) const;

  std::unordered_map<std::string, std::vector<Route>, PathHash, std::equal_to<>> routes_;
  std::vector<Prefix> prefixes_;  // longest first
  std::vector<Layer> layers_;
  Handler fallback_;
};

}  // namespace orvella::http
