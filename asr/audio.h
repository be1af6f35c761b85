#pragma once
// Log-mel features for the TDT encoder: 128 Slaney mel bins every 10 ms,
// each bin normalised over the whole buffer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "asr/error.h"
#include "common/result.h"

namespace orvella::asr {

// Feature extraction settings. The recognizer fills them with the fixed
// values its encoder was trained on (tdt_feature_settings() in model_tdt.h).
struct FeatureSettings {
  std::size_t mel_bins;        // number of mel bins
  std::size_t hop_samples;     // samples between the starts of consecutive frames
  std::size_t fft_size;        // FFT length and frame buffer length
  std::size_t input_rate;      // the only accepted sample rate, Hz
  std::size_t window_samples;  // Hann window length, placed at the start of each FFT frame
  float pre_emphasis;          // pre-emphasis coefficient
};

// (frames x mel_bins), one row per frame in time order. Column-major, so the
// data are laid out bin after bin — the [mel bin][frame] order the encoder
// input needs, without another transpose.
using FeatureMatrix = Eigen::MatrixXf;

// Computes the normalised log-mel features of interleaved samples.
//
// Steps: rate check; down-mix (groups of `channels` samples summed and divided
// by `channels`, a short last group too); pre-emphasis from the input samples;
// fft_size/2 zeros on both sides; frames every hop_samples, each a symmetric
// Hann window of window_samples points at the start of an fft_size buffer;
// unscaled power spectrum; Slaney mel filters; ln(E + 2^-24); each bin
// normalised to (x - mean) / (unbiased std + 1e-5).
// Frames: floor(n / hop_samples) + 1 for n mono samples (with fft_size 512).
//
// Errors (AsrError::Audio):
//   "Audio sample rate {} doesn't match expected {}. Please resample your audio first."
//   "FFT failed: {}"
//   "No audio samples to compute features from" — an empty buffer (no samples
//   after down-mixing) has no first sample to start the pre-emphasis from.
// A buffer of a single frame (fewer than hop_samples samples) has no unbiased
// variance (it divides by frames - 1 = 0); its variance is taken as 0, so every
// feature of that frame normalises to 0 rather than NaN.
Result<FeatureMatrix, AsrError> compute_log_mel(std::vector<float> samples, std::uint32_t sample_rate,
                                                std::uint16_t channels, const FeatureSettings& settings);

// Steps 1 to 11 alone: the log mel energies ln(E + 2^-24), not normalised.
// Same errors as compute_log_mel.
Result<FeatureMatrix, AsrError> compute_log_mel_energies(std::vector<float> samples, std::uint32_t sample_rate,
                                                         std::uint16_t channels, const FeatureSettings& settings);

// Step 12 alone, in place: every column becomes (x - mean) / (std + 1e-5) with
// the unbiased variance over the rows; a single row becomes all zeros.
void normalise_per_bin(FeatureMatrix& features);

// Triangular filters on Slaney's mel scale with Slaney area normalisation,
// spanning 0 Hz to input_rate / 2: (mel_bins x (fft_size/2 + 1)). Built in
// double precision, stored in single precision.
Eigen::MatrixXf build_mel_filters(const FeatureSettings& settings);

// Step 2 alone: the mono signal, ceil(n / channels) samples.
std::vector<float> down_mix(std::vector<float> samples, std::uint16_t channels);

}  // namespace orvella::asr
