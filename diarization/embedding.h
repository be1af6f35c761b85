#pragma once
// Speaker embeddings: one vector of floats per speech segment, from the
// speaker-embedding model run over the segment's filterbank features.
//
// The model's tensor names follow its file name: a name containing "resnet34"
// or "ResNet34" (exactly so spelled) is addressed as "input_features" ->
// "last_hidden_state"; any other as "feats" -> "embs". The input is
// float32 [1, frames, 80]; every value of the output, in row-major order, is
// the embedding (its shape is not checked).
//
// Batches. A model whose input takes a batch of any size can embed several
// segments of the same frame count in one run, [segments, frames, 80] ->
// [segments, ...]: the network's weights are then read once for all of them.
// Only equal lengths go together, as the statistics pooling of the real
// model averages over every frame, so padding would change the embedding. A
// batch that fails as a whole, or whose output does not have one row per
// segment, is embedded again one segment at a time, so each gets exactly the
// result or error it would get alone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"
#include "diarization/fbank.h"
#include "diarization/session.h"

namespace orvella::diarization {

// Whether the model file's name (its last component; treated as empty when it
// is not valid UTF-8) selects the "input_features" / "last_hidden_state" names.
bool uses_resnet_names(const std::filesystem::path& model);

class SpeakerEmbedder {
 public:
  // Opens the model with open_model_session; its error text is returned unchanged.
  static Result<SpeakerEmbedder, std::string> create(const std::filesystem::path& model,
                                                     DiarizationProvider provider,
                                                     std::size_t threads = DEFAULT_INTRA_OP_THREADS);

  // The model's input for one segment's samples: their filterbank features,
  // scaled by 1/32768 first. Error: the filterbank's message.
  static Result<FeatureMatrix, std::string> features(std::span<const std::int16_t> samples);

  // The embedding of one segment's features; the errors of compute() after the filterbank.
  Result<std::vector<float>, std::string> embed(const FeatureMatrix& features);

  // One result per entry, in order; every entry must have the same number of
  // rows. Several run as one batch when the model takes any batch size.
  std::vector<Result<std::vector<float>, std::string>> embed_batch(std::span<const FeatureMatrix* const> batch);

  // Whether embed_batch runs several segments at once.
  bool batches() const noexcept { return any_batch_; }

  // The embedding of one segment's samples (scaled by 1/32768 before the
  // filterbank). Errors: the filterbank's message (e.g. fewer than 400
  // samples give "The frames array is empty. No features to compute."), the
  // runtime's message, "Output tensor '{name}' not found", or
  // "Failed to extract tensor". Uses the session exclusively.
  Result<std::vector<float>, std::string> compute(std::span<const std::int16_t> samples);

  bool resnet_names() const noexcept { return resnet_names_; }
  const char* input_name() const noexcept;
  const char* output_name() const noexcept;

 private:
  SpeakerEmbedder(Ort::Session session, bool resnet_names, std::vector<std::string> output_names, bool any_batch);

  // The runtime's outputs for `rows`-frame segments stacked as [count, rows, 80].
  Result<std::vector<Ort::Value>, std::string> run(const float* values, std::size_t count, std::size_t rows);
  // The output that holds the embeddings, or the error text.
  Result<const Ort::Value*, std::string> embeddings_output(const std::vector<Ort::Value>& outputs) const;

  Ort::Session session_;
  bool resnet_names_;
  bool any_batch_;
  std::vector<std::string> output_names_;  // every output the model declares
};

}  // namespace orvella::diarization
