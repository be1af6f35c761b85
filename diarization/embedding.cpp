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

bool uses_resnet_names(const std::filesystem::path& model) {
  const std::string name = model.filename().string();
  if (!text::is_valid_utf8(name)) return false;
  return name.find("resnet34") != std::string::npos || name.find("ResNet34") != std::string::npos;
}

SpeakerEmbedder::SpeakerEmbedder(Ort::Session session, bool resnet_names, std::vector<std::string> output_names)
    : session_(std::move(session)), resnet_names_(resnet_names), output_names_(std::move(output_names)) {}

const char* SpeakerEmbedder::input_name() const noexcept { return resnet_names_ ? kResnetInput : kPlainInput; }
const char* SpeakerEmbedder::output_name() const noexcept { return resnet_names_ ? kResnetOutput : kPlainOutput; }

Result<SpeakerEmbedder, std::string> SpeakerEmbedder::create(const std::filesystem::path& model,
                                                             DiarizationProvider provider) {
  const bool resnet_names = uses_resnet_names(model);
  auto session = open_model_session(model, provider);
  if (!session) return fail(std::move(session).error());
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> output_names;
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      output_names.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
    }
    return SpeakerEmbedder(std::move(*session), resnet_names, std::move(output_names));
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<std::vector<float>, std::string> SpeakerEmbedder::compute(std::span<const std::int16_t> samples) {
  std::vector<float> scaled(samples.size());
  std::transform(samples.begin(), samples.end(), scaled.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
  auto features = fbank_features(scaled);
  if (!features) return fail(std::string(to_string(features.error())));

  const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(features->rows),
                                          static_cast<std::int64_t>(features->cols)};
  std::vector<Ort::Value> outputs;
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, features->values.data(),
                                                             features->values.size(), shape.data(), shape.size());
    const char* input_names[] = {input_name()};
    std::vector<const char*> output_names;
    for (const std::string& name : output_names_) output_names.push_back(name.c_str());
    outputs = session_.Run(Ort::RunOptions{nullptr}, input_names, &input, 1, output_names.data(),
                           output_names.size());
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  }

  const auto found = std::find(output_names_.begin(), output_names_.end(), output_name());
  if (found == output_names_.end()) return fail(fmt::format("Output tensor '{}' not found", output_name()));
  const Ort::Value& output = outputs[static_cast<std::size_t>(found - output_names_.begin())];

  const std::string extraction_error = "Failed to extract tensor";
  try {
    if (!output.IsTensor()) return fail(extraction_error);
    const auto info = output.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(extraction_error);
    const float* data = output.GetTensorData<float>();
    return std::vector<float>(data, data + info.GetElementCount());
  } catch (const Ort::Exception&) {
    return fail(extraction_error);
  }
}

}  // namespace orvella::diarization
