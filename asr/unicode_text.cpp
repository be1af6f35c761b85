#include "asr/unicode_text.h"

#include <vector>

#include <utf8proc.h>

namespace orvella::asr::text {
namespace {

constexpr char32_t kUnknown = 0xFFFFFFFF;  // stands for an undecodable byte

struct Decoded {
  char32_t code;       // kUnknown for an undecodable byte
  std::size_t offset;  // byte offset in the text
  std::size_t length;  // bytes used
};

std::vector<Decoded> decode(std::string_view text) {
  std::vector<Decoded> out;
  // Every entry uses at least one byte, so the byte count bounds the number of entries.
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                       static_cast<utf8proc_ssize_t>(text.size() - offset), &cp);
    // For invalid input the decoder advances a single byte, so one bad byte costs one kUnknown
    // entry and decoding resumes at the next byte.
    if (used <= 0) {
      out.push_back({kUnknown, offset, 1});
      offset += 1;
    } else {
      out.push_back({static_cast<char32_t>(cp), offset, static_cast<std::size_t>(used)});
      offset += static_cast<std::size_t>(used);
    }
  }
  return out;
}

utf8proc_category_t category(char32_t c) {
  // kUnknown lies outside the code-point range, so it is classed as unassigned (Cn) instead of
  // being passed to utf8proc.
  if (c == kUnknown) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool is_letter(char32_t c) {
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Cased: has an upper- or lower-case form of its own or is a title-case
// letter; close enough to Unicode's Cased property for the final-sigma rule.
bool is_cased(char32_t c) {
  // Checked before the case mappings, which would otherwise receive the value cast to int32.
  if (c == kUnknown) return false;
  const auto cat = category(c);
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  const auto cp = static_cast<utf8proc_int32_t>(c);
  // Characters outside Lu, Ll and Lt count as cased when either case mapping changes them.
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Unicode's Case_Ignorable: marks, format characters, modifier letters and
// symbols, and the word-internal punctuation (apostrophes, full stops, colons).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case U'\'': case U'.': case U':': case U'^': case U'`': case 0x00A8: case 0x00AD: case 0x00AF:
    case 0x00B4: case 0x00B7: case 0x00B8: case 0x0387: case 0x055F: case 0x05F4: case 0x2018:
    case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
    case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, char32_t c) {
  utf8proc_uint8_t bytes[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Capital sigma at index i ends a word: a cased letter comes before it and
// none after it (case-ignorable characters skipped on both sides).
bool is_final_sigma(const std::vector<Decoded>& chars, std::size_t i) {
  bool cased_before = false;
  // Scans backwards from i, skipping case-ignorable characters; the first other character decides,
  // and reaching the start means nothing cased comes before.
  for (std::size_t j = i; j-- > 0;) {
    if (is_case_ignorable(chars[j].code)) continue;
    cased_before = is_cased(chars[j].code);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t j = i + 1; j < chars.size(); ++j) {
    if (is_case_ignorable(chars[j].code)) continue;
    return !is_cased(chars[j].code);
  }
  // Only ignorable characters follow the sigma, so it ends a word: in "ΟΔΟΣ" the Σ becomes ς,
  // while a lone "Σ" has nothing cased before it and becomes σ.
  return true;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Besides the listed code points, the range U+2000 to U+200A is white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto chars = decode(text);
  std::size_t first = 0;
  while (first < chars.size() && is_white_space(chars[first].code)) ++first;
  std::size_t last = chars.size();
  while (last > first && is_white_space(chars[last - 1].code)) --last;
  // For an empty or all-white-space text, an empty view at the start of the text is returned.
  if (first == last) return text.substr(0, 0);
  const std::size_t begin = chars[first].offset;
  const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
  return text.substr(begin, end - begin);
}

bool is_ascii_punctuation(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  // Bytes 128 and above are never punctuation, so any text containing non-ASCII UTF-8 fails
  // all_ascii_punctuation.
  return (u >= 33 && u <= 47) || (u >= 58 && u <= 64) || (u >= 91 && u <= 96) || (u >= 123 && u <= 126);
}

bool all_ascii_punctuation(std::string_view text) noexcept {
  for (const char c : text)
    if (!is_ascii_punctuation(c)) return false;
  return true;
}

std::size_t trailing_letter_count(std::string_view text) noexcept {
  const auto chars = decode(text);
  std::size_t count = 0;
  // Counts backwards from the last character until a non-letter: "abc1de" gives 2, and a trailing
  // undecodable byte gives 0.
  for (std::size_t i = chars.size(); i-- > 0 && is_letter(chars[i].code);) ++count;
  return count;
}

std::string to_lower(std::string_view text) {
  const auto chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i].code;
    if (c == kUnknown) {
      // Undecodable bytes are copied unchanged, so invalid input keeps its bytes.
      out.append(text.substr(chars[i].offset, chars[i].length));
    } else if (c == 0x0130) {
      // utf8proc_tolower returns a single code point, which cannot hold the added combining dot,
      // so the two code points are written out directly.
      out.append("i\xCC\x87");  // i + combining dot above
    } else if (c == 0x03A3) {
      // Capital sigma's lower case depends on its neighbours, which is why the whole decoded
      // sequence and the index are passed.
      append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace orvella::asr::text
