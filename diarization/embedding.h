#pragma once
// Speaker embeddings: one vector of floats per speech segment, from the
// speaker-embedding model run over the segment's filterbank features.
//
// The model's tensor names follow its file name: a name containing "resnet34"
// or "ResNet34" (exactly so spelled) is addressed as "input_features" ->
// "last_hidden_state"; any other as "feats" -> "embs". The input is
// float32 [1, frames, 80]; every value of the output, in row-major order, is
// the embedding (its shape is not checked).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"
#include "diarization/session.h"

namespace orvella::diarization {

// Whether the model file's name (its last component; treated as empty when it
// is not valid UTF-8) selects the "input_features" / "last_hidden_state" names.
bool uses_resnet_names(const std::filesystem::path& model);

class SpeakerEmbedder {
 public:
  // Opens the model with open_model_session; its error text is returned unchanged.
  static Result<SpeakerEmbedder, std::string> create(const std::filesystem::path& model,
                                                     DiarizationProvider provider);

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
  SpeakerEmbedder(Ort::Session session, bool resnet_names, std::vector<std::string> output_names);

  Ort::Session session_;
  bool resnet_names_;
  std::vector<std::string> output_names_;  // every output the model declares
};

}  // namespace orvella::diarization
