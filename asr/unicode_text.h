#pragma once
// Small Unicode text helpers for turning tokens into words (UTF-8 in and out).
// Invalid UTF-8 never fails: an undecodable byte counts as one unknown,
// non-letter, non-space character and is kept as it is.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace orvella::asr::text {

using orvella::text::is_valid_utf8;

// The code point is in Unicode's White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text) noexcept;

// One of the 32 printable ASCII characters that are neither letters, digits
// nor the space (codes 33-47, 58-64, 91-96, 123-126).
bool is_ascii_punctuation(char c) noexcept;

// Every byte is ASCII punctuation (true for the empty text).
bool all_ascii_punctuation(std::string_view text) noexcept;

// Number of letters (general categories Lu, Ll, Lt, Lm, Lo) in the run of
// letters at the end of the text.
std::size_t trailing_letter_count(std::string_view text) noexcept;

// Full Unicode lower-casing: per-character lower-case mappings, "İ" (U+0130)
// to "i̇", and capital sigma to final "ς" at the end of a word, "σ" elsewhere.
std::string to_lower(std::string_view text);

}  // namespace orvella::asr::text
