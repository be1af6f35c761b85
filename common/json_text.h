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

// A JSON array of the items, each written by to_item.
template <class Items, class ToItem>
nlohmann::ordered_json json_array(const Items& items, ToItem to_item) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(to_item(item));
  return array;
}

}  // namespace orvella
