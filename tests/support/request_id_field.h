#pragma once
// Every log line a request causes ends with the field request_id=<id>; the
// readers of log lines in tests keep it apart from the message.

#include <string>
#include <string_view>

namespace orvella::testing {

// The text without a final " request_id=<id>" field; the id goes to *id.
inline std::string_view strip_request_id(std::string_view text, std::string* id = nullptr) {
  constexpr std::string_view FIELD = " request_id=";
  const auto at = text.rfind(FIELD);
  if (at == std::string_view::npos) return text;
  const auto value = text.substr(at + FIELD.size());
  if (value.empty() || value.find(' ') != std::string_view::npos) return text;
  if (id) *id = std::string(value);
  return text.substr(0, at);
}

}  // namespace orvella::testing
