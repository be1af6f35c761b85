/*
 * Builds the router layer that checks a request's key. Servers without keys and public paths pass
 * straight to the next handler. Otherwise the key is taken from the Bearer header or, for a
 * WebSocket upgrade, from the subprotocol list, then matched by ApiKeys::identify. A match is
 * recorded as the caller; anything else gets a 401 whose body shape follows the path.
 */
#include "src/app/access/api_key_layer.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/text.h"
#include "src/app/handlers/error_response.h"
#include "src/app/handlers/openai_error_response.h"

namespace orvella::access {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view MISSING_KEY = "No API key provided: send it in the Authorization header as \"Bearer KEY\"";
constexpr std::string_view WRONG_KEY = "Incorrect API key provided";

// `presented` tells a wrong key from a missing one: it picks the message and whether
// WWW-Authenticate carries error="invalid_token".
http::Response unauthorized(std::string_view path, bool presented) {
  const std::string_view message = presented ? WRONG_KEY : MISSING_KEY;
  http::Response response =
      is_openai_path(path)
          ? handlers::api_error_response({401, std::string(message), std::nullopt, "invalid_api_key"})
          : handlers::error_response(beast_http::status::unauthorized, "Unauthorized", message);
  response.set(beast_http::field::www_authenticate, presented ? "Bearer error=\"invalid_token\"" : "Bearer");
  return response;
}

// A browser cannot set headers on a WebSocket: it offers the key as the
// subprotocol "openai-insecure-api-key.KEY" (OpenAI's convention).
std::optional<std::string_view> subprotocol_key(std::string_view protocols) {
  constexpr std::string_view PREFIX = "openai-insecure-api-key.";
  // Walks the comma-separated offers one at a time and returns the first trimmed token with the
  // prefix, so "chat, openai-insecure-api-key.K1" yields "K1".
  while (!protocols.empty()) {
    const auto comma = protocols.find(',');
    const auto token = text::trim_spaces_and_tabs(protocols.substr(0, comma));
    if (token.starts_with(PREFIX)) return token.substr(PREFIX.size());
    if (comma == std::string_view::npos) break;
    protocols.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

bool is_openai_path(std::string_view path) { return path == "/v1" || path.starts_with("/v1/"); }

http::Router::Layer require_api_key(std::shared_ptr<const ApiKeys> keys, std::unordered_set<std::string> public_paths,
                                    bool shared_jobs) {
  return [keys = std::move(keys), public_paths = std::move(public_paths), shared_jobs](
             http::RequestContext& context, const http::Router::Next& next) -> boost::asio::awaitable<http::Response> {
    if (!keys->required() || public_paths.contains(context.head.path)) co_return co_await next(context);
    const auto header = context.head.headers[beast_http::field::authorization];
    auto token = bearer_token(header);
    // A header that is present but not a Bearer token still counts as presented, so it is answered
    // as a wrong key, not a missing one.
    bool presented = !header.empty();
    if (!token && context.websocket_upgrade) {
      token = subprotocol_key(context.head.headers[beast_http::field::sec_websocket_protocol]);
      presented = presented || token.has_value();
    }
    // With no token at all there is nothing to compare, and identify is not called.
    auto identity = token ? keys->identify(*token) : std::nullopt;
    if (identity) {
      // A single key is the only tenant there is; the count is read per
      // request, so a reload that adds a second key divides the jobs at once.
      context.caller = {std::move(identity->name), !shared_jobs && keys->count() > 1, identity->admin};
      co_return co_await next(context);
    }
    // Reached alike for a missing, unparsable or unknown key.
    co_return unauthorized(context.head.path, presented);
  };
}

}  // namespace orvella::access
