#pragma once
// The query string of a request target, read as HTML forms write it:
// name=value pairs joined by '&', '+' for a space, %XX escapes decoded.
// A malformed escape is kept as it is written.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvella::handlers {

// The value of the hexadecimal digit `c`, or -1 for any other character.
int hex_digit_value(char c);

// The pairs after the first '?' of the target, in order ("a" gives {"a", ""}).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target);

}  // namespace orvella::handlers
