#pragma once
// Streams one channel from a client's rate to the recognizer's 16 kHz with
// libsoxr (high quality: a linear-phase filter passing 91% of the lower
// Nyquist band, 125 dB stop band). Output follows input by the filter's delay
// (a few milliseconds); flush() lets the rest out at the end of a piece.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"

namespace orvella::live {

class Resampler {
 public:
  // Fails with soxr's message when it cannot set up the rates.
  static Result<Resampler, std::string> create(std::uint32_t input_rate);

  std::vector<float> process(std::span<const float> input);
  // Everything still held, then a fresh start (as if created anew).
  std::vector<float> flush();
  std::uint32_t input_rate() const noexcept { return input_rate_; }

 private:
  struct Handle;
  struct Free {
    void operator()(Handle* handle) const noexcept;
  };
  Resampler(std::uint32_t input_rate, Handle* handle) : input_rate_(input_rate), handle_(handle) {}

  std::uint32_t input_rate_;
  std::unique_ptr<Handle, Free> handle_;  // null at 16 kHz: samples pass through
};

}  // namespace orvella::live
