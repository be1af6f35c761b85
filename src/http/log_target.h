#pragma once
// The target of every line the HTTP shell logs about its connections and the
// requests on them.

#include <string_view>

namespace orvella::http {

inline constexpr std::string_view SERVER_LOG_TARGET = "orvella::server";

}  // namespace orvella::http
