#pragma once
// Kaldi-compatible log-mel filterbank features for the speaker-embedding model.
//
// Fixed configuration: 16 kHz input, 25 ms frames (400 samples) every 10 ms
// (160 samples) with snipped edges, no dither, DC-offset removal,
// pre-emphasis 0.97, povey window, 512-point FFT, power spectrum, 80
// triangular mel bins from 20 Hz to the Nyquist frequency, natural log floored
// at FLT_EPSILON, no energy column. All arithmetic is single precision, as in
// Kaldi, so the values match Kaldi's to float rounding.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvella::diarization {

inline constexpr std::size_t FBANK_BINS = 80;
inline constexpr std::size_t FBANK_FRAME_LENGTH = 400;
inline constexpr std::size_t FBANK_FRAME_SHIFT = 160;

enum class FbankError {
  EmptySamples,    // no input at all
  TooManySamples,  // the count does not fit a signed 32-bit integer
  EmptyFrames,     // fewer than one frame's worth of samples
};
std::string_view to_string(FbankError error);

// Row-major frames × FBANK_BINS matrix.
struct FeatureMatrix {
  std::size_t rows = 0;
  std::size_t cols = FBANK_BINS;
  std::vector<float> values;

  float at(std::size_t row, std::size_t col) const { return values[row * cols + col]; }
};

// Number of frames that n samples give: 1 + (n - 400) / 160 when n >= 400, else 0.
std::size_t fbank_frame_count(std::size_t sample_count) noexcept;

// The log-mel filterbank of the samples (16 kHz, any scale), one row per frame.
Result<FeatureMatrix, FbankError> log_mel_filterbank(std::span<const float> samples);

// log_mel_filterbank with each column's mean (over all frames, in single
// precision) subtracted: the input of the speaker-embedding model.
Result<FeatureMatrix, FbankError> fbank_features(std::span<const float> samples);

}  // namespace orvella::diarization
