#include "src/engines/live/resampler.h"

#include <cmath>
#include <string>

#include <soxr.h>

#include "common/sample_rate.h"

namespace orvella::live {

// soxr_t is a pointer to soxr's own struct; Handle stands for that struct.
struct Resampler::Handle {};

namespace {

soxr_t soxr_of(void* handle) { return static_cast<soxr_t>(handle); }

}  // namespace

void Resampler::Free::operator()(Handle* handle) const noexcept { soxr_delete(soxr_of(handle)); }

Result<Resampler, std::string> Resampler::create(std::uint32_t input_rate) {
  if (input_rate == SAMPLE_RATE) return Resampler(input_rate, nullptr);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: sessions are many and each piece is short.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t created = soxr_create(input_rate, SAMPLE_RATE, 1, &error, &io, &quality, &runtime);
  if (error) return fail(std::string(error));
  return Resampler(input_rate, reinterpret_cast<Handle*>(created));
}

std::vector<float> Resampler::process(std::span<const float> input) {
  if (!handle_) return {input.begin(), input.end()};
  // soxr's output for a piece is its share of the ratio plus what it held.
  const double ratio = static_cast<double>(SAMPLE_RATE) / input_rate_;
  std::vector<float> out(static_cast<std::size_t>(std::ceil(input.size() * ratio)) + 64);
  std::size_t used = 0;
  std::size_t written = 0;
  while (true) {
    std::size_t in_done = 0;
    std::size_t out_done = 0;
    soxr_process(soxr_of(handle_.get()), input.data() + used, input.size() - used, &in_done, out.data() + written,
                 out.size() - written, &out_done);
    used += in_done;
    written += out_done;
    if (used == input.size() && written < out.size()) break;
    out.resize(out.size() * 2);
  }
  out.resize(written);
  return out;
}

std::vector<float> Resampler::flush() {
  if (!handle_) return {};
  std::vector<float> out;
  std::vector<float> piece(1024);
  while (true) {
    std::size_t out_done = 0;
    // No input (a null buffer) tells soxr the stream has ended.
    soxr_process(soxr_of(handle_.get()), nullptr, 0, nullptr, piece.data(), piece.size(), &out_done);
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(out_done));
    if (out_done < piece.size()) break;
  }
  soxr_clear(soxr_of(handle_.get()));
  return out;
}

}  // namespace orvella::live
