#pragma once
// Answers under /v1 that no endpoint gives, in OpenAI's error shape so that
// its clients read them: unknown paths (404), wrong methods (405, the
// router's Allow header kept), and POST /v1/audio/translations, which this
// server does not offer (400).

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/http/http_types.h"
#include "src/http/router.h"

namespace orvella::handlers {

// The router's fallback: OpenAI's 404 under /v1, the native not-found elsewhere.
boost::asio::awaitable<http::Response> not_found_anywhere(http::RequestContext& context);

// Gives the router's empty 405 answers under /v1 an OpenAI error body.
http::Router::Layer openai_method_errors();

// 400, param "model", code "unsupported_operation".
boost::asio::awaitable<http::Response> openai_translations(http::RequestContext& context);

}  // namespace orvella::handlers
