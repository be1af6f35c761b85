/*
 * Turns a live session's bytes into float samples scaled by 1/32768. G.711 codes expand one byte
 * per sample through mulaw_to_linear or alaw_to_linear. PCM16 pairs bytes low first, and the
 * Decoder keeps a trailing odd byte to pair with the next piece's first byte.
 */
#include "src/engines/live/input_format.h"

namespace orvella::live {

std::int16_t mulaw_to_linear(std::uint8_t code) noexcept {
  const int inverted = ~code & 0xFF;
  const int exponent = (inverted >> 4) & 0x07;
  const int mantissa = inverted & 0x0F;
  // The segment's base (the bias 0x84 shifted) plus the mantissa's steps, less the bias.
  const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  // Code 0x00 inverts to 0xFF, giving exponent 7 and mantissa 15, so the magnitude is ((120 + 132)
  // << 7) - 132 = 32124; the set sign bit makes it -32124.
  return static_cast<std::int16_t>((inverted & 0x80) ? -magnitude : magnitude);
}

std::int16_t alaw_to_linear(std::uint8_t code) noexcept {
  const int toggled = code ^ 0x55;
  const int exponent = (toggled >> 4) & 0x07;
  const int mantissa = toggled & 0x0F;
  int magnitude = (mantissa << 4) + 8;
  if (exponent != 0) magnitude = (magnitude + 0x100) << (exponent - 1);
  return static_cast<std::int16_t>((toggled & 0x80) ? magnitude : -magnitude);
}

std::vector<float> Decoder::decode(std::span<const std::uint8_t> bytes) {
  constexpr float SCALE = 1.0f / 32768.0f;
  std::vector<float> out;
  if (format_.encoding != Encoding::Pcm16) {
    out.reserve(bytes.size());
    for (std::uint8_t code : bytes)
      out.push_back(SCALE * (format_.encoding == Encoding::Mulaw ? mulaw_to_linear(code) : alaw_to_linear(code)));
    return out;
  }
  out.reserve((bytes.size() + 1) / 2);
  std::size_t i = 0;
  auto sample = [](std::uint8_t low, std::uint8_t high) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
  };
  // A 3-byte piece yields one sample and keeps its third byte, so the next piece's first byte
  // becomes that sample's high byte.
  if (has_odd_byte_ && !bytes.empty()) {
    out.push_back(SCALE * sample(odd_byte_, bytes[0]));
    has_odd_byte_ = false;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) out.push_back(SCALE * sample(bytes[i], bytes[i + 1]));
  if (i < bytes.size()) {
    has_odd_byte_ = true;
    odd_byte_ = bytes[i];
  }
  return out;
}

}  // namespace orvella::live
