#include "src/engines/audio/lossy_utf8.h"

namespace orvella::audio {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool continuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in
    // (narrower after E0, ED, F0, F4 to exclude overlong forms, surrogates
    // and code points above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    if (length == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = j < n && static_cast<unsigned char>(bytes[j]) >= low && static_cast<unsigned char>(bytes[j]) <= high;
    if (valid) {
      ++j;
      while (j < i + length && j < n && continuation(static_cast<unsigned char>(bytes[j]))) ++j;
      valid = j == i + length;
    }
    if (valid) out.append(bytes.substr(i, length));
    else out.append(REPLACEMENT);
    i = j;  // an invalid prefix is replaced once, as a whole
  }
  return out;
}

}  // namespace orvella::audio
