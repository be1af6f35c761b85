/*
 * Helpers that check a JSON answer as written: key order, number texts scanned from the raw
 * string, their decimal counts, and the compact error body that tests compare against.
 */
#include "tests/support/json_checks.h"

namespace orvella::testing {

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::vector<std::string> numbers_written_for(std::string_view json, std::string_view key) {
  const std::string marker = "\"" + std::string(key) + "\":";
  std::vector<std::string> numbers;
  // Each search resumes one past the last match, which gives one entry per occurrence; a quoted or
  // null value starts outside the number characters and is skipped.
  for (auto at = json.find(marker); at != std::string_view::npos; at = json.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const auto end = json.find_first_not_of("-+.0123456789eE", start);
    if (end != start) numbers.emplace_back(json.substr(start, end - start));
  }
  return numbers;
}

std::size_t decimals_of(std::string_view number) {
  const auto point = number.find('.');
  if (point == std::string_view::npos) return 0;
  const auto end = number.find_first_not_of("0123456789", point + 1);
  // "12.35e3" stops at 'e', so the count is 5 - 2 - 1 = 2.
  return (end == std::string_view::npos ? number.size() : end) - point - 1;
}

std::string error_body(std::string_view reason, std::string_view message) {
  return nlohmann::ordered_json{{"error", reason}, {"message", message}}.dump();
}

}  // namespace orvella::testing
