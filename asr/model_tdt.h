#pragma once
// The TDT recognizer: a model directory (vocab.txt, encoder and decoder-joint
// ONNX networks) loaded into two sessions, and the one operation that turns a
// sample buffer into timed text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "asr/audio.h"
#include "asr/error.h"
#include "asr/session.h"
#include "asr/timestamps.h"
#include "asr/vocab.h"
#include "common/result.h"
#include "common/sample_rate.h"

namespace orvella::asr {

// The fixed feature settings of the Parakeet TDT encoder: 128 mel bins, hop
// 160, FFT 512, SAMPLE_RATE (16 kHz), window 400, pre-emphasis 0.97.
inline constexpr FeatureSettings tdt_feature_settings() noexcept {
  return FeatureSettings{128, 160, 512, SAMPLE_RATE, 400, 0.97f};
}

// The first existing entry of "encoder-model.onnx", "encoder.onnx",
// "encoder-model.fp16.onnx", "encoder-model.int8.onnx"; else the first listed
// entry named "encoder*.onnx" (valid UTF-8 names only); else
// AsrError::Config "No encoder model found in {dir}".
Result<std::filesystem::path, AsrError> locate_encoder(const std::filesystem::path& dir);

// The same with "decoder_joint-model.onnx", "decoder_joint-model.fp16.onnx",
// "decoder_joint-model.int8.onnx", "decoder_joint.onnx", "decoder-model.onnx",
// then "decoder_joint*.onnx"; else "No decoder_joint model found in {dir}".
Result<std::filesystem::path, AsrError> locate_decoder_joint(const std::filesystem::path& dir);

// The two sessions and the vocabulary size; id vocab_size - 1 is the blank.
struct TdtNetworks {
  Ort::Session encoder;
  Ort::Session decoder_joint;
  std::size_t vocab_size;
};

class TdtRecognizer {
 public:
  // Loads a model directory. In order: the path must be a directory
  // (Config "TDT model path must be a directory: {path}"); vocab.txt must
  // exist ("vocab.txt not found in {dir}"); the vocabulary is read; the
  // encoder and then the decoder-joint file are located; the two sessions are
  // created with the settings (default: 4 intra-op threads, 1 inter-op, Cpu),
  // any failure there being AsrError::Runtime. No file is opened by the
  // runtime before both model files were found.
  static Result<TdtRecognizer, AsrError> load(const std::filesystem::path& dir,
                                              std::optional<SessionSettings> settings = std::nullopt);

  // Recognises one buffer: features, one encoder run, the greedy search and
  // the timed text for the mode (absent: Pieces). Nothing carries over from
  // one call to the next, memory included: with the CPU arena, the encoder's
  // run gives the arena's free regions back when it ends, so between calls
  // the process holds the weights, and during one what its own buffer needs
  // whatever the lengths of the calls before it. A stop requested on `stop`
  // (from any thread) terminates the runtime's run in progress, and the call
  // fails with a Runtime error.
  // Errors: feature errors unchanged (Audio); Runtime for runtime failures;
  // Model for outputs that cannot be decoded ("Failed to extract encoder
  // output: {}", "Failed to extract encoder lengths: {}", "Expected 3D encoder
  // output, got shape: {}", a missing output, and the search's errors).
  Result<RecognitionResult, AsrError> recognize(std::vector<float> samples, std::uint32_t sample_rate,
                                                std::uint16_t channels,
                                                std::optional<TimingGranularity> mode = std::nullopt,
                                                std::stop_token stop = {});

  const std::filesystem::path& model_directory() const noexcept { return model_directory_; }
  std::size_t vocab_size() const noexcept { return model_.vocab_size; }
  const TokenTable& vocabulary() const noexcept { return vocabulary_; }
  const FeatureSettings& preprocessor() const noexcept { return preprocessor_; }

 private:
  TdtRecognizer(TdtNetworks model, TokenTable vocabulary, FeatureSettings preprocessor,
                std::filesystem::path model_directory, bool shrink_encoder_arena);

  TdtNetworks model_;
  TokenTable vocabulary_;
  FeatureSettings preprocessor_;
  std::filesystem::path model_directory_;
  bool shrink_encoder_arena_;
};

}  // namespace orvella::asr
