/*
 * Turns interleaved audio samples into a (frames x mel bins) matrix of log mel energies, and
 * optionally normalises each bin over the whole buffer. compute_log_mel_energies checks the rate
 * and the settings, then calls down_mix. It pre-emphasises and pads the signal, windows each frame
 * with hann_window and takes power spectra through one kiss_fftr plan. It then multiplies by the
 * matrix from build_mel_filters and takes ln. compute_log_mel runs it and then normalise_per_bin
 * in place.
 */
#include "asr/audio.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include <fmt/format.h>
#include <kiss_fftr.h>

namespace orvella::asr {
namespace {

// 2^-24: keeps ln() finite for silent bins.
constexpr float kLogGuard = 5.9604644775390625e-8f;
// Added to the standard deviation before dividing, so a bin that is constant over the buffer (std
// 0) divides by 1e-5 instead of 0.
constexpr float kStdGuard = 1e-5f;

AsrError audio_error(std::string message) { return AsrError{AsrError::Audio{std::move(message)}}; }

// Slaney's mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kHzPerMel = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
// The mel value of the 1000 Hz break point: 1000 / (200/3) = 15, where the linear and logarithmic
// branches meet.
const double kBreakMel = kBreakHz / kHzPerMel;
const double kLogStep = std::log(6.4) / 27.0;

// Example: 500 Hz gives 500 / (200/3) = 7.5 mel; mel_to_hz inverts each branch, so mel_to_hz(7.5)
// returns 500.
double hz_to_mel(double hz) {
  if (hz < kBreakHz) return hz / kHzPerMel;
  return kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

double mel_to_hz(double mel) {
  if (mel < kBreakMel) return mel * kHzPerMel;
  return kBreakHz * std::exp((mel - kBreakMel) * kLogStep);
}

// min() that prefers the number when one side is NaN.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Symmetric window: dividing by length - 1 makes the first and last points both 0, e.g. length 5
// gives 0, 0.5, 1, 0.5, 0.
std::vector<float> hann_window(std::size_t length) {
  std::vector<float> window(length);
  const float denominator = static_cast<float>(length) - 1.0f;
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  for (std::size_t i = 0; i < length; ++i) {
    const float angle = static_cast<float>(i) * two_pi / denominator;
    window[i] = 0.5f - 0.5f * std::cos(angle);
  }
  return window;
}

struct FftrPlanDeleter {
  void operator()(kiss_fftr_state* plan) const noexcept { kiss_fftr_free(plan); }
};
using FftrPlan = std::unique_ptr<kiss_fftr_state, FftrPlanDeleter>;

// Rejects settings that would divide by zero later, and any FFT length that is odd or below 2,
// which kiss_fftr's real transform does not take.
bool settings_usable(const FeatureSettings& s) {
  return s.mel_bins > 0 && s.hop_samples > 0 && s.fft_size >= 2 && s.fft_size % 2 == 0 && s.input_rate > 0;
}

}  // namespace

// Works in place on the moved-in buffer: mono sample k is the mean of interleaved samples
// k*channels up to k*channels + channels - 1. A short last group is still divided by the full
// channel count, e.g. 5 samples with 2 channels give (s0+s1)/2, (s2+s3)/2, s4/2.
std::vector<float> down_mix(std::vector<float> samples, std::uint16_t channels) {
  if (channels <= 1) return samples;
  const std::size_t group = channels;
  const std::size_t mono_length = (samples.size() + group - 1) / group;
  const float divisor = static_cast<float>(channels);
  for (std::size_t out = 0; out < mono_length; ++out) {
    const std::size_t begin = out * group;
    const std::size_t end = std::min(begin + group, samples.size());
    float sum = 0.0f;
    for (std::size_t i = begin; i < end; ++i) sum += samples[i];
    samples[out] = sum / divisor;  // out <= begin: the group was read before being overwritten
  }
  samples.resize(mono_length);
  return samples;
}

// Each triangle i rises from edge i to edge i+1 and falls to edge i+2, with mels + 2 edges spaced
// evenly in mel. area_scale = 2 / (outer width in Hz) gives every triangle unit area, so wider
// high-frequency filters get lower peaks.
Eigen::MatrixXf build_mel_filters(const FeatureSettings& settings) {
  const std::size_t bins = settings.fft_size / 2 + 1;
  const std::size_t mels = settings.mel_bins;
  const double rate = static_cast<double>(settings.input_rate);

  std::vector<double> bin_hz(bins);
  for (std::size_t k = 0; k < bins; ++k)
    bin_hz[k] = static_cast<double>(k) * rate / static_cast<double>(settings.fft_size);

  const double mel_min = 0.0;
  const double mel_max = hz_to_mel(rate / 2.0);
  std::vector<double> edge_hz(mels + 2);
  for (std::size_t j = 0; j < mels + 2; ++j) {
    const double mel = mel_min + static_cast<double>(j) * (mel_max - mel_min) / static_cast<double>(mels + 1);
    edge_hz[j] = mel_to_hz(mel);
  }

  Eigen::MatrixXf filters(static_cast<Eigen::Index>(mels), static_cast<Eigen::Index>(bins));
  for (std::size_t i = 0; i < mels; ++i) {
    const double lower_width = edge_hz[i + 1] - edge_hz[i];
    const double upper_width = edge_hz[i + 2] - edge_hz[i + 1];
    const auto area_scale = static_cast<float>(2.0 / (edge_hz[i + 2] - edge_hz[i]));
    for (std::size_t k = 0; k < bins; ++k) {
      const double lower = (bin_hz[k] - edge_hz[i]) / lower_width;
      const double upper = (edge_hz[i + 2] - bin_hz[k]) / upper_width;
      // Inside a triangle both slopes are positive and the smaller is the weight; outside, one is
      // negative and max clamps it to 0. A zero-width side makes its slope 0/0 = NaN on that edge,
      // and the other slope is used.
      const double slope = min_ignoring_nan(lower, upper);
      const double weight = std::isnan(slope) ? 0.0 : std::max(0.0, slope);
      filters(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = static_cast<float>(weight) * area_scale;
    }
  }
  return filters;
}

Result<FeatureMatrix, AsrError> compute_log_mel_energies(std::vector<float> samples, std::uint32_t sample_rate,
                                                         std::uint16_t channels, const FeatureSettings& settings) {
  if (sample_rate != settings.input_rate)
    return fail(audio_error(fmt::format(
        "Audio sample rate {} doesn't match expected {}. Please resample your audio first.", sample_rate,
        settings.input_rate)));
  if (!settings_usable(settings)) return fail(audio_error("Invalid feature settings"));

  std::vector<float> mono = down_mix(std::move(samples), channels);
  if (mono.empty()) return fail(audio_error("No audio samples to compute features from"));

  // Pre-emphasis (from the unfiltered previous sample) straight into the
  // zero-padded signal.
  const std::size_t pad = settings.fft_size / 2;
  const std::size_t n = mono.size();
  std::vector<float> padded(n + 2 * pad, 0.0f);
  // The first sample has no predecessor and is copied unchanged, which is why an empty buffer is
  // rejected above.
  padded[pad] = mono[0];
  for (std::size_t i = 1; i < n; ++i) padded[pad + i] = mono[i] - settings.pre_emphasis * mono[i - 1];
  // Swapping with an empty vector frees the capacity too, not just the size, before the
  // spectrogram is allocated.
  std::vector<float>().swap(mono);

  const std::size_t length = padded.size();
  const std::size_t fft_size = settings.fft_size;
  // length is at least fft_size + 1 here, so the subtraction cannot wrap. Example: 16000 samples,
  // hop 160, fft_size 512 give (16512 - 512) / 160 + 1 = 101 frames.
  const std::size_t frames = (length - fft_size) / settings.hop_samples + 1;
  const std::size_t bins = fft_size / 2 + 1;

  // The unique_ptr frees the plan through kiss_fftr_free on every return path below.
  FftrPlan plan(kiss_fftr_alloc(static_cast<int>(fft_size), 0, nullptr, nullptr));
  if (!plan) return fail(audio_error(fmt::format("FFT failed: cannot plan a real FFT of length {}", fft_size)));

  const std::vector<float> window = hann_window(settings.window_samples);
  std::vector<kiss_fft_scalar> frame(fft_size);
  std::vector<kiss_fft_cpx> spectrum(bins);
  // Power spectrogram, one column per frame.
  Eigen::MatrixXf power(static_cast<Eigen::Index>(bins), static_cast<Eigen::Index>(frames));
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t start = f * settings.hop_samples;
    // The fill leaves the rest of the buffer zero, so a window shorter than fft_size is
    // zero-padded on the right.
    const std::size_t count = std::min({settings.window_samples, length - start, fft_size});
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (std::size_t i = 0; i < count; ++i) frame[i] = padded[start + i] * window[i];
    kiss_fftr(plan.get(), frame.data(), spectrum.data());
    // The matrix is column-major, so a column is contiguous and can be filled through a raw
    // pointer; the power is |X|^2 with no 1/N scaling.
    float* column = power.col(static_cast<Eigen::Index>(f)).data();
    for (std::size_t k = 0; k < bins; ++k) column[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
  }
  std::vector<float>().swap(padded);

  const Eigen::MatrixXf filters = build_mel_filters(settings);
  // (frames x bins) * (bins x mels): the mel energies already transposed to
  // one row per frame.
  FeatureMatrix energies(static_cast<Eigen::Index>(frames), static_cast<Eigen::Index>(settings.mel_bins));
  energies.noalias() = power.transpose() * filters.transpose();

  float* data = energies.data();
  const auto cells = static_cast<std::size_t>(energies.size());
  // A silent bin yields ln(2^-24), about -16.6, the floor of every feature.
  for (std::size_t i = 0; i < cells; ++i) data[i] = std::log(data[i] + kLogGuard);
  return energies;
}

void normalise_per_bin(FeatureMatrix& features) {
  const Eigen::Index rows = features.rows();
  if (rows == 0) return;
  const float count = static_cast<float>(rows);
  for (Eigen::Index c = 0; c < features.cols(); ++c) {
    auto column = features.col(c);
    const float mean = column.sum() / count;
    float variance = 0.0f;
    // The variance divides by n - 1. Example column 1, 2, 3: mean 2, variance (1 + 0 + 1) / 2 = 1,
    // giving about -1, 0 and 1.
    if (rows > 1) variance = (column.array() - mean).square().sum() / (count - 1.0f);
    const float scale = std::sqrt(variance) + kStdGuard;
    column = (column.array() - mean) / scale;
  }
}

Result<FeatureMatrix, AsrError> compute_log_mel(std::vector<float> samples, std::uint32_t sample_rate,
                                                std::uint16_t channels, const FeatureSettings& settings) {
  auto features = compute_log_mel_energies(std::move(samples), sample_rate, channels, settings);
  if (features) normalise_per_bin(*features);
  return features;
}

}  // namespace orvella::asr
