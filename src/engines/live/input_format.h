#pragma once
// The audio a live session sends: 16-bit little-endian PCM at 24 or 16 kHz,
// or G.711 (mu-law, A-law) at 8 kHz, one channel, decoded to samples in
// [-1, 1) at its own rate.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvella::live {

enum class Encoding { Pcm16, Mulaw, Alaw };

struct InputFormat {
  Encoding encoding = Encoding::Pcm16;
  std::uint32_t rate = 24000;

  bool operator==(const InputFormat&) const = default;
};

// Turns bytes into samples. PCM16 samples may be split between two pieces:
// the odd byte is kept for the next one.
class Decoder {
 public:
  explicit Decoder(InputFormat format) : format_(format) {}
  const InputFormat& format() const noexcept { return format_; }
  std::vector<float> decode(std::span<const std::uint8_t> bytes);
  // A byte of a PCM16 sample is waiting for its other half.
  bool partial_sample() const noexcept { return has_odd_byte_; }
  void reset() noexcept { has_odd_byte_ = false; }

 private:
  InputFormat format_;
  bool has_odd_byte_ = false;
  std::uint8_t odd_byte_ = 0;
};

// ITU-T G.711's expansions to 16-bit linear PCM.
std::int16_t mulaw_to_linear(std::uint8_t code) noexcept;
std::int16_t alaw_to_linear(std::uint8_t code) noexcept;

}  // namespace orvella::live
