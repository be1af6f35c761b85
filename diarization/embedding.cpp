/*
 * Turns speech samples into speaker embeddings with an ONNX Runtime model. create opens the
 * session, fixes the input and output tensor names from the model's file name, records every
 * output name and checks whether the named input accepts any batch size. compute scales 16-bit
 * samples, computes filterbank features and runs the model once. embed_batch tries one stacked run
 * for several feature matrices and falls back to embedding each one separately whenever the
 * batched path cannot be used or fails.
 */
#include "diarization/embedding.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "diarization/fbank.h"

namespace orvella::diarization {
namespace {

constexpr const char* kResnetInput = "input_features";
constexpr const char* kResnetOutput = "last_hidden_state";
constexpr const char* kPlainInput = "feats";
constexpr const char* kPlainOutput = "embs";

}  // namespace

// A file name that is not valid UTF-8 keeps the plain names; only the two spellings shown match,
// so "RESNET34" does not.
bool uses_resnet_names(const std::filesystem::path& model) {
  const std::string name = model.filename().string();
  if (!text::is_valid_utf8(name)) return false;
  return name.find("resnet34") != std::string::npos || name.find("ResNet34") != std::string::npos;
}

SpeakerEmbedder::SpeakerEmbedder(Ort::Session session, bool resnet_names, std::vector<std::string> output_names,
                                 bool any_batch)
    : session_(std::move(session)),
      resnet_names_(resnet_names),
      any_batch_(any_batch),
      output_names_(std::move(output_names)) {}

const char* SpeakerEmbedder::input_name() const noexcept { return resnet_names_ ? kResnetInput : kPlainInput; }
const char* SpeakerEmbedder::output_name() const noexcept { return resnet_names_ ? kResnetOutput : kPlainOutput; }

Result<SpeakerEmbedder, std::string> SpeakerEmbedder::create(const std::filesystem::path& model,
                                                             DiarizationProvider provider, std::size_t threads) {
  const bool resnet_names = uses_resnet_names(model);
  auto session = open_model_session(model, provider, threads);
  if (!session) return fail(std::move(session).error());
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> output_names;
    // Every output is requested in this order on each run, so an output's position in the run's
    // results equals its position in output_names_.
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      output_names.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
    }
    bool any_batch = false;
    const char* input = resnet_names ? kResnetInput : kPlainInput;
    // Only the input carrying the expected name decides batching; if none matches, any_batch stays
    // false and every batch is embedded one item at a time.
    for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
      if (session->GetInputNameAllocated(i, allocator).get() == std::string_view(input)) {
        any_batch = takes_any_batch(session->GetInputTypeInfo(i));
      }
    }
    return SpeakerEmbedder(std::move(*session), resnet_names, std::move(output_names), any_batch);
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<FeatureMatrix, std::string> SpeakerEmbedder::features(std::span<const std::int16_t> samples) {
  // -32768 becomes -1.0 and 16384 becomes 0.5.
  std::vector<float> scaled(samples.size());
  std::transform(samples.begin(), samples.end(), scaled.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  auto computed = fbank_features(scaled);
  if (!computed) return fail(std::string(to_string(computed.error())));
  return std::move(*computed);
}

Result<std::vector<float>, std::string> SpeakerEmbedder::compute(std::span<const std::int16_t> samples) {
  auto computed = features(samples);
  if (!computed) return fail(std::move(computed).error());
  return embed(*computed);
}

Result<std::vector<Ort::Value>, std::string> SpeakerEmbedder::run(const float* values, std::size_t count,
                                                                  std::size_t rows) {
  // `values` must hold count * rows * FBANK_BINS floats, laid out item by item.
  const std::array<std::int64_t, 3> shape{static_cast<std::int64_t>(count), static_cast<std::int64_t>(rows),
                                          static_cast<std::int64_t>(FBANK_BINS)};
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The runtime only reads its inputs.
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(values),
                                                             count * rows * FBANK_BINS, shape.data(), shape.size());
    const char* input_names[] = {input_name()};
    std::vector<const char*> output_names;
    // These pointers refer to the strings in output_names_, which outlive the Run call.
    for (const std::string& name : output_names_) output_names.push_back(name.c_str());
    return session_.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names.data(), output_names.size());
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<const Ort::Value*, std::string> SpeakerEmbedder::embeddings_output(const std::vector<Ort::Value>& outputs) const {
  // Relies on outputs being in output_names_ order; a model without the expected output fails here
  // even though Run succeeded.
  const auto found = std::find(output_names_.begin(), output_names_.end(), output_name());
  if (found == output_names_.end()) return fail(fmt::format("Output tensor '{}' not found", output_name()));
  const Ort::Value& output = outputs[static_cast<std::size_t>(found - output_names_.begin())];
  try {
    if (!output.IsTensor() ||
        output.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return fail(std::string("Failed to extract tensor"));
    }
  } catch (const Ort::Exception&) {
    return fail(std::string("Failed to extract tensor"));
  }
  return &output;
}

Result<std::vector<float>, std::string> SpeakerEmbedder::embed(const FeatureMatrix& features) {
  auto outputs = run(features.values.data(), 1, features.rows);
  if (!outputs) return fail(std::move(outputs).error());
  auto output = embeddings_output(*outputs);
  if (!output) return fail(std::move(output).error());
  try {
    const float* data = (*output)->GetTensorData<float>();
    // The whole tensor is taken as one embedding, whatever its shape.
    return std::vector<float>(data, data + (*output)->GetTensorTypeAndShapeInfo().GetElementCount());
  } catch (const Ort::Exception&) {
    return fail(std::string("Failed to extract tensor"));
  }
}

// Returns one result per batch item in batch order, so one item's failure does not affect the
// others.
std::vector<Result<std::vector<float>, std::string>> SpeakerEmbedder::embed_batch(
    std::span<const FeatureMatrix* const> batch) {
  std::vector<Result<std::vector<float>, std::string>> results;
  results.reserve(batch.size());
  // Clears any results already added so the fallback starts from an empty list.
  const auto one_by_one = [&] {
    results.clear();
    for (const FeatureMatrix* features : batch) results.push_back(embed(*features));
    return std::move(results);
  };
  // An empty batch gives an empty result through the fallback.
  if (!any_batch_ || batch.size() < 2) return one_by_one();

  const std::size_t rows = batch.front()->rows;
  std::vector<float> stacked;
  stacked.reserve(batch.size() * rows * FBANK_BINS);
  for (const FeatureMatrix* features : batch) {
    // Matrices of different lengths, e.g. 100 and 98 rows, cannot share one tensor.
    if (features->rows != rows) return one_by_one();
    stacked.insert(stacked.end(), features->values.begin(), features->values.end());
  }
  auto outputs = run(stacked.data(), batch.size(), rows);
  // A failed batched run is not reported directly: each item is retried alone and gets its own
  // error.
  if (!outputs) return one_by_one();
  auto output = embeddings_output(*outputs);
  if (!output) return one_by_one();
  try {
    const auto info = (*output)->GetTensorTypeAndShapeInfo();
    const auto shape = info.GetShape();
    const std::size_t total = info.GetElementCount();
    // The first dimension must equal the batch size and the elements must divide evenly; for 4
    // items and shape [4, 256] the 1024 values give 256 per embedding.
    if (shape.empty() || shape[0] != static_cast<std::int64_t>(batch.size()) || total % batch.size() != 0) {
      return one_by_one();
    }
    const std::size_t size = total / batch.size();
    const float* data = (*output)->GetTensorData<float>();
    for (std::size_t i = 0; i < batch.size(); ++i) results.emplace_back(std::vector<float>(data + i * size, data + (i + 1) * size));
  } catch (const Ort::Exception&) {
    return one_by_one();
  }
  return results;
}

}  // namespace orvella::diarization
