#pragma once
// Byte-level text helpers shared by the parsers of every layer.

#include <string_view>

namespace orvella::text {

// The bytes are well-formed UTF-8: no stray continuation bytes, overlong
// forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// An ASCII capital letter lower-cased; every other byte as it is.
constexpr char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text without leading and trailing spaces and tabs.
constexpr std::string_view trim_spaces_and_tabs(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace orvella::text
