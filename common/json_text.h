#pragma once
// Every JSON answer is written compactly: no spaces, no line breaks, keys in
// the order they were set.

#include <string>

#include <nlohmann/json.hpp>

namespace orvella {

inline std::string compact_json(const nlohmann::ordered_json& value) {
  // A text that is not valid UTF-8 (a client-supplied file name, say) is
  // repaired with U+FFFD instead of failing the whole answer.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orvella
