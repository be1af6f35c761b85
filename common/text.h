#pragma once
// Byte-level text helpers shared by the parsers of every layer.

#include <cstddef>
#include <string_view>

namespace orvella::text {

// The bytes are well-formed UTF-8: no stray continuation bytes, overlong
// forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// An ASCII capital letter lower-cased; every other byte as it is.
constexpr char lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The texts are equal but for the case of ASCII letters (the comparison of
// header names, media types, schemes and option words).
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

// The text begins with `prefix`, but for the case of ASCII letters.
constexpr bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// The text without leading and trailing spaces and tabs.
constexpr std::string_view trim_spaces_and_tabs(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace orvella::text
