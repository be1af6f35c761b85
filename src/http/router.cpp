/*
 * Dispatches a request by path and method. An exact path in routes_ wins, then the first matching
 * entry in prefixes_, which are kept longest first, and otherwise the fallback handler. Layers
 * added by wrap run in order before routing; each gets a Next that runs the following layer, and
 * the last one reaches route_request. A path that matches but has no handler for the method gets
 * 405 with an Allow list; HEAD falls back to a GET handler.
 */
#include "src/http/router.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>


namespace orvella::http {

namespace beast_http = boost::beast::http;

Router::Router(Handler fallback) : fallback_(std::move(fallback)) {}

Router& Router::route(beast_http::verb method, std::string path, Handler handler) {
  routes_[std::move(path)].push_back(Route{method, std::move(handler)});
  return *this;
}

Router& Router::route_prefix(beast_http::verb method, std::string prefix, Handler handler) {
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const Prefix& p) { return p.prefix == prefix; });
  if (it == prefixes_.end()) {
    std::string pattern = prefix + "*";
    prefixes_.push_back(Prefix{std::move(prefix), std::move(pattern), {}});
    // Sorting longest first makes the first starts_with match the longest prefix, and the stable
    // sort keeps registration order among prefixes of equal length.
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const Prefix& a, const Prefix& b) { return a.prefix.size() > b.prefix.size(); });
    // Sorting moved the new entry, so it is found again as the only one without routes; every
    // older entry was created with a route.
    it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const Prefix& p) { return p.routes.empty(); });
  }
  it->routes.push_back(Route{method, std::move(handler)});
  return *this;
}

Router& Router::wrap(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

const std::string* Router::pattern_for(std::string_view path) const {
  if (auto entry = routes_.find(path); entry != routes_.end()) return &entry->first;
  for (const auto& p : prefixes_)
    if (path.starts_with(p.prefix)) return &p.pattern;
  return nullptr;
}

std::vector<std::string> Router::patterns() const {
  std::vector<std::string> out;
  for (const auto& entry : routes_) out.push_back(entry.first);
  std::sort(out.begin(), out.end());
  for (const auto& p : prefixes_) out.push_back(p.pattern);
  return out;
}

const std::vector<Router::Route>* Router::routes_for(std::string_view path) const {
  if (auto entry = routes_.find(path); entry != routes_.end()) return &entry->second;
  for (const auto& p : prefixes_)
    if (path.starts_with(p.prefix)) return &p.routes;
  return nullptr;
}

const Handler* Router::find(const std::vector<Route>& routes, beast_http::verb method) const {
  for (const auto& r : routes)
    if (r.method == method) return &r.handler;
  // The recursion happens at most once, since it asks for GET.
  if (method == beast_http::verb::head) return find(routes, beast_http::verb::get);
  return nullptr;
}

boost::asio::awaitable<Response> Router::dispatch(RequestContext& context) const {
  // Set before any layer runs, so the layers see the matched pattern, or nullptr when only the
  // fallback applies.
  context.route = pattern_for(context.head.path);
  if (layers_.empty()) co_return co_await route_request(context);
  co_return co_await run_layers(0, context);
}

boost::asio::awaitable<Response> Router::run_layers(std::size_t index, RequestContext& context) const {
  if (index == layers_.size()) co_return co_await route_request(context);
  const Next next = [this, index](RequestContext& c) { return run_layers(index + 1, c); };
  co_return co_await layers_[index](context, next);
}

boost::asio::awaitable<Response> Router::route_request(RequestContext& context) const {
  const auto* routes = routes_for(context.head.path);
  if (!routes) co_return co_await fallback_(context);
  if (const Handler* handler = find(*routes, context.head.method)) co_return co_await (*handler)(context);

  Response response{beast_http::status::method_not_allowed, 11};
  std::string allow;
  for (const auto& r : *routes) {
    if (!allow.empty()) allow += ',';
    allow += std::string(beast_http::to_string(r.method));
    // Example: GET and POST on one path give "GET,HEAD,POST".
    if (r.method == beast_http::verb::get) allow += ",HEAD";
  }
  response.set(beast_http::field::allow, allow);
  co_return response;
}

}  // namespace orvella::http
