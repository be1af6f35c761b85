/*
 * Gives OpenAI-shaped answers where no endpoint does. not_found_anywhere serves as the router's
 * fallback. openai_method_errors wraps the rest of the chain and rewrites what comes back.
 * openai_translations answers a fixed 400 without looking at the request.
 */
#include "src/app/handlers/openai_fallback.h"

#include <string>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "src/app/access/api_key_layer.h"
#include "src/app/handlers/not_found.h"
#include "src/app/handlers/openai_error_response.h"

namespace orvella::handlers {
namespace {

// For example, a GET of /v1/foo gives "GET /v1/foo", which the 404 and 405 messages quote in
// parentheses.
std::string request_line(const http::RequestContext& context) {
  return std::string(boost::beast::http::to_string(context.head.method)) + " " + context.head.path;
}

}  // namespace

boost::asio::awaitable<http::Response> not_found_anywhere(http::RequestContext& context) {
  // is_openai_path drives both this choice and the 405 rewrite below, so the two agree on which
  // paths are OpenAI's.
  if (!access::is_openai_path(context.head.path)) co_return co_await not_found(context);
  co_return api_error_response({404, "Invalid URL (" + request_line(context) + ")", std::nullopt, "unknown_url"});
}

http::Router::Layer openai_method_errors() {
  return [](http::RequestContext& context, const http::Router::Next& next) -> boost::asio::awaitable<http::Response> {
    auto response = co_await next(context);
    // Only an empty-bodied 405 on an OpenAI path is replaced. A 405 that a handler already filled,
    // or any other status, passes through unchanged.
    if (response.result_int() != 405 || !response.body().empty() || !access::is_openai_path(context.head.path))
      co_return response;
    auto answer = api_error_response(
        {405, "Method not allowed (" + request_line(context) + ")", std::nullopt, "method_not_allowed"});
    // Carries over the router's Allow header, so the client still learns which methods the path
    // accepts.
    answer.set(boost::beast::http::field::allow, response[boost::beast::http::field::allow]);
    co_return answer;
  };
}

boost::asio::awaitable<http::Response> openai_translations(http::RequestContext&) {
  co_return api_error_response({400,
                                "Translation is not supported by this model: it transcribes speech in the language "
                                "spoken; use /v1/audio/transcriptions",
                                "model", "unsupported_operation"});
}

}  // namespace orvella::handlers
