/*
 * Computes Kaldi-style log-mel filterbank features. The povey window and 80 triangular mel filters
 * are built once in a shared table. Each 400-sample frame, taken every 160 samples, is
 * mean-removed, pre-emphasised, windowed, padded to a 512-point real FFT and reduced to log filter
 * energies. fbank_features then subtracts each column's mean over all frames.
 */
#include "diarization/fbank.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>

#include "common/sample_rate.h"

namespace orvella::diarization {
namespace {

constexpr std::size_t FFT_SIZE = 512;  // frame length rounded up to a power of two
constexpr std::size_t SPECTRUM_BINS = FFT_SIZE / 2 + 1;
constexpr double LOW_FREQUENCY = 20.0;
constexpr double HIGH_FREQUENCY = SAMPLE_RATE / 2.0;
constexpr float PREEMPHASIS = 0.97f;
constexpr double POVEY_EXPONENT = 0.85;

// Kaldi's mel scale: for example, 700 Hz gives 1127 · ln 2 ≈ 781.2 mel.
double mel_scale(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// One triangular filter, stored over the spectrum bins where it is non-zero.
struct MelFilter {
  std::size_t first_bin = 0;
  std::vector<float> weights;
};

// Window and filters depend only on the fixed configuration, so they are
// built once and shared read-only.
struct FbankTables {
  std::array<float, FBANK_FRAME_LENGTH> window{};
  std::array<MelFilter, FBANK_BINS> filters;

  FbankTables() {
    // A Hann window over indices 0 to 399 raised to the power 0.85; dividing by FRAME_LENGTH - 1
    // makes both end weights exactly 0.
    const double step = 2.0 * std::numbers::pi / static_cast<double>(FBANK_FRAME_LENGTH - 1);
    for (std::size_t i = 0; i < FBANK_FRAME_LENGTH; ++i) {
      window[i] = static_cast<float>(
          std::pow(0.5 - 0.5 * std::cos(step * static_cast<double>(i)), POVEY_EXPONENT));
    }

    const double mel_low = mel_scale(LOW_FREQUENCY);
    const double mel_high = mel_scale(HIGH_FREQUENCY);
    // 80 filters share 81 equal mel steps: filter b rises from step b to its peak at b + 1 and
    // falls to b + 2, so neighbouring filters overlap by half.
    const double mel_delta = (mel_high - mel_low) / static_cast<double>(FBANK_BINS + 1);
    // At 16 kHz each FFT bin spans 31.25 Hz.
    const double bin_width = SAMPLE_RATE / static_cast<double>(FFT_SIZE);
    for (std::size_t b = 0; b < FBANK_BINS; ++b) {
      const double left = mel_low + static_cast<double>(b) * mel_delta;
      const double center = left + mel_delta;
      const double right = center + mel_delta;
      MelFilter& filter = filters[b];
      // The Nyquist bin lies on the last filter's right edge, so only the
      // first FFT_SIZE / 2 bins can carry weight.
      for (std::size_t k = 0; k < FFT_SIZE / 2; ++k) {
        const double mel = mel_scale(bin_width * static_cast<double>(k));
        // Bins outside the open interval (left, right) have zero weight and are skipped, so
        // weights holds only the non-zero span.
        if (mel <= left || mel >= right) continue;
        const double weight = mel <= center ? (mel - left) / (center - left)
                                            : (right - mel) / (right - center);
        if (filter.weights.empty()) filter.first_bin = k;
        // weights[j] belongs to bin first_bin + j, which is the indexing compute_frame relies on.
        filter.weights.resize(k - filter.first_bin + 1, 0.0f);
        filter.weights.back() = static_cast<float>(weight);
      }
    }
  }
};

const FbankTables& tables() {
  static const FbankTables instance;
  return instance;
}

struct KissFftrDeleter {
  void operator()(kiss_fftr_state* state) const { kiss_fftr_free(state); }
};

// Fills `row` with the log mel energies of one 400-sample frame.
void compute_frame(const FbankTables& t, kiss_fftr_state* fft, const float* samples, float* row) {
  // The 112 entries past the 400 samples stay zero as FFT padding.
  std::array<float, FFT_SIZE> frame{};
  std::copy_n(samples, FBANK_FRAME_LENGTH, frame.begin());

  float sum = 0.0f;
  for (std::size_t i = 0; i < FBANK_FRAME_LENGTH; ++i) sum += frame[i];
  const float mean = sum / static_cast<float>(FBANK_FRAME_LENGTH);
  for (std::size_t i = 0; i < FBANK_FRAME_LENGTH; ++i) frame[i] -= mean;

  // Runs backwards so each sample subtracts its predecessor before that predecessor is changed;
  // the first sample has none and subtracts itself scaled, leaving 0.03 of it.
  for (std::size_t i = FBANK_FRAME_LENGTH - 1; i > 0; --i) frame[i] -= PREEMPHASIS * frame[i - 1];
  frame[0] -= PREEMPHASIS * frame[0];

  for (std::size_t i = 0; i < FBANK_FRAME_LENGTH; ++i) frame[i] *= t.window[i];

  std::array<kiss_fft_cpx, SPECTRUM_BINS> spectrum;
  // Yields 257 complex bins from DC to Nyquist.
  kiss_fftr(fft, frame.data(), spectrum.data());
  std::array<float, SPECTRUM_BINS> power;
  for (std::size_t k = 0; k < SPECTRUM_BINS; ++k) {
    power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
  }

  for (std::size_t b = 0; b < FBANK_BINS; ++b) {
    const MelFilter& filter = t.filters[b];
    float energy = 0.0f;
    for (std::size_t j = 0; j < filter.weights.size(); ++j) {
      energy += filter.weights[j] * power[filter.first_bin + j];
    }
    // A frame with no energy, such as constant input after DC removal, gives log(FLT_EPSILON) ≈
    // -15.94 rather than minus infinity.
    row[b] = std::log(std::max(energy, FLT_EPSILON));
  }
}

}  // namespace

std::string_view to_string(FbankError error) {
  switch (error) {
    case FbankError::EmptySamples:
      return "The samples array is empty. No features to compute.";
    case FbankError::TooManySamples:
      return "samples len: the sample count does not fit a signed 32-bit integer";
    case FbankError::EmptyFrames:
      return "The frames array is empty. No features to compute.";
  }
  return "unknown filterbank error";
}

std::size_t fbank_frame_count(std::size_t sample_count) noexcept {
  if (sample_count < FBANK_FRAME_LENGTH) return 0;
  // For example, 400 and 559 samples give 1 frame and 560 give 2; a partial last frame is dropped.
  return 1 + (sample_count - FBANK_FRAME_LENGTH) / FBANK_FRAME_SHIFT;
}

Result<FeatureMatrix, FbankError> log_mel_filterbank(std::span<const float> samples) {
  if (samples.empty()) return fail(FbankError::EmptySamples);
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(FbankError::TooManySamples);
  }
  FeatureMatrix features;
  features.rows = fbank_frame_count(samples.size());
  if (features.rows == 0) return fail(FbankError::EmptyFrames);
  features.values.resize(features.rows * FBANK_BINS);

  const FbankTables& t = tables();
  // One FFT state per call, freed on every return by KissFftrDeleter.
  const std::unique_ptr<kiss_fftr_state, KissFftrDeleter> fft(
      kiss_fftr_alloc(static_cast<int>(FFT_SIZE), 0, nullptr, nullptr));
  for (std::size_t r = 0; r < features.rows; ++r) {
    // Frame r reads samples r·160 through r·160 + 399, which fbank_frame_count keeps inside the
    // input.
    compute_frame(t, fft.get(), samples.data() + r * FBANK_FRAME_SHIFT,
                  features.values.data() + r * FBANK_BINS);
  }
  return features;
}

Result<FeatureMatrix, FbankError> fbank_features(std::span<const float> samples) {
  auto computed = log_mel_filterbank(samples);
  if (!computed) return computed;
  FeatureMatrix& features = *computed;

  std::array<float, FBANK_BINS> mean{};
  for (std::size_t r = 0; r < features.rows; ++r) {
    for (std::size_t c = 0; c < FBANK_BINS; ++c) mean[c] += features.at(r, c);
  }
  // rows is at least 1 here, because a frameless input already returned an error.
  const float rows = static_cast<float>(features.rows);
  for (float& m : mean) m /= rows;
  for (std::size_t r = 0; r < features.rows; ++r) {
    for (std::size_t c = 0; c < FBANK_BINS; ++c) features.values[r * FBANK_BINS + c] -= mean[c];
  }
  return computed;
}

}  // namespace orvella::diarization
