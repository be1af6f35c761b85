/*
 * Builds the router layer for cross-origin access. A request with an allowed Origin either gets a
 * 204 preflight answer without reaching the next handler, or has the allow headers added to any
 * stream the handler starts and to the final response. Vary: Origin is added whenever the answer
 * depends on which origin asked.
 */
#include "src/app/access/cors.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "src/http/decorated_stream.h"

namespace orvella::access {
namespace {

namespace beast_http = boost::beast::http;

// Appends to an existing Vary value rather than replacing it, and leaves it alone when "Origin" is
// already listed; e.g. "Accept-Encoding" becomes "Accept-Encoding, Origin".
void add_vary_origin(http::Response& response) {
  const auto vary = response[beast_http::field::vary];
  if (vary.empty()) response.set(beast_http::field::vary, "Origin");
  else if (vary.find("Origin") == std::string_view::npos)
    response.set(beast_http::field::vary, std::string(vary) + ", Origin");
}

}  // namespace

bool is_valid_cors_origin(std::string_view origin) {
  if (origin == "*") return true;
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  });
}

http::Router::Layer cross_origin(std::vector<std::string> allowed_origins) {
  // Computed once when the layer is built, not per request.
  const bool any = std::find(allowed_origins.begin(), allowed_origins.end(), "*") != allowed_origins.end();
  return [allowed = std::move(allowed_origins), any](
             http::RequestContext& context, const http::Router::Next& next) -> boost::asio::awaitable<http::Response> {
    const auto origin = context.head.headers[beast_http::field::origin];
    // A request without an Origin (no browser's cross-origin call) gets no
    // header from this layer, and needs no decoration of its stream.
    if (origin.empty()) co_return co_await next(context);
    const bool allowed_origin =
        !origin.empty() && (any || std::find(allowed.begin(), allowed.end(), origin) != allowed.end());
    // The answer depends on the Origin header whenever some origins are allowed.
    const bool varies = !any && !allowed.empty() && !origin.empty();
    // With "*" among the allowed origins, the answer is the wildcard rather than the caller's
    // origin, and no Vary is added.
    const std::string allow_origin = any ? std::string("*") : std::string(origin);
    const bool preflight = allowed_origin && context.head.method == beast_http::verb::options &&
                           context.head.headers.find(beast_http::field::access_control_request_method) !=
                               context.head.headers.end();
    // A preflight from an origin that is not allowed is not answered here: it goes on to the next
    // handler and gets no CORS headers.
    if (preflight) {
      http::Response response{beast_http::status::no_content, 11};
      response.set(beast_http::field::access_control_allow_origin, allow_origin);
      response.set(beast_http::field::access_control_allow_methods, CORS_ALLOWED_METHODS);
      response.set(beast_http::field::access_control_allow_headers, CORS_ALLOWED_HEADERS);
      response.set(beast_http::field::access_control_max_age, CORS_MAX_AGE_SECONDS);
      if (varies) add_vary_origin(response);
      co_return response;
    }
    const auto decorate = [allowed_origin, allow_origin, varies](http::Response& response) {
      if (allowed_origin) {
        response.set(beast_http::field::access_control_allow_origin, allow_origin);
        response.set(beast_http::field::access_control_expose_headers, "X-Request-Id");
      }
      if (varies) add_vary_origin(response);
    };
    http::Response response;
    {
      // A stream the handler starts is an answer the page must read too.
      http::StreamDecoration streamed(context, decorate);
      response = co_await next(context);
    }
    // Applied after next returns as well, so an ordinary response gets the same headers a started
    // stream would.
    decorate(response);
    co_return response;
  };
}

}  // namespace orvella::access
