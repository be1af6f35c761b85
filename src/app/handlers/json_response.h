#pragma once
// A complete JSON answer: status, content type "application/json" and body.
// The connection fills in the protocol version, keep-alive and length.

#include <string>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "src/http/http_types.h"
#include "common/json_text.h"

namespace orvella::handlers {

inline http::Response json_response(boost::beast::http::status status, std::string body) {
  http::Response response{status, 11};
  response.set(boost::beast::http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// 200 with the value written compactly.
inline http::Response json_answer(const nlohmann::ordered_json& value) {
  return json_response(boost::beast::http::status::ok, compact_json(value));
}

}  // namespace orvella::handlers
