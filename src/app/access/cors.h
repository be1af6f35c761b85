#pragma once
// Cross-origin access for web pages served elsewhere, for the origins the
// operator allows ("*" allows any). For a request whose Origin is allowed:
//   a preflight (OPTIONS with Access-Control-Request-Method) is answered at
//   once: 204, Access-Control-Allow-Origin, -Allow-Methods, -Allow-Headers
//   (Authorization, Content-Type, X-Request-Id), -Max-Age;
//   every other answer gets Access-Control-Allow-Origin and
//   Access-Control-Expose-Headers: X-Request-Id.
// Answers vary by Origin (Vary: Origin) unless every origin is allowed.
// Requests from other origins get none of these headers, so browsers keep
// the answers from their pages. No origin is allowed by default.

#include <string>
#include <string_view>
#include <vector>

#include "src/http/router.h"

namespace orvella::access {

inline constexpr std::string_view CORS_ALLOWED_METHODS = "GET, POST, DELETE, OPTIONS";
inline constexpr std::string_view CORS_ALLOWED_HEADERS = "Authorization, Content-Type, X-Request-Id";
inline constexpr std::string_view CORS_MAX_AGE_SECONDS = "600";

// An origin as a browser sends it: "*", or scheme://host[:port] with the
// scheme http or https and nothing after the authority.
bool is_valid_cors_origin(std::string_view origin);

http::Router::Layer cross_origin(std::vector<std::string> allowed_origins);

}  // namespace orvella::access
