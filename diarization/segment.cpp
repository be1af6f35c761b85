#include "diarization/segment.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/arg_max.h"

namespace orvella::diarization {
namespace {

std::string_view error_code_name(OrtErrorCode code) {
  switch (code) {
    case ORT_OK: return "ORT_OK";
    case ORT_FAIL: return "ORT_FAIL";
    case ORT_INVALID_ARGUMENT: return "ORT_INVALID_ARGUMENT";
    case ORT_NO_SUCHFILE: return "ORT_NO_SUCHFILE";
    case ORT_NO_MODEL: return "ORT_NO_MODEL";
    case ORT_ENGINE_ERROR: return "ORT_ENGINE_ERROR";
    case ORT_RUNTIME_EXCEPTION: return "ORT_RUNTIME_EXCEPTION";
    case ORT_INVALID_PROTOBUF: return "ORT_INVALID_PROTOBUF";
    case ORT_MODEL_LOADED: return "ORT_MODEL_LOADED";
    case ORT_NOT_IMPLEMENTED: return "ORT_NOT_IMPLEMENTED";
    case ORT_INVALID_GRAPH: return "ORT_INVALID_GRAPH";
    case ORT_EP_FAIL: return "ORT_EP_FAIL";
    default: return "ORT_UNKNOWN_ERROR";
  }
}

// The runtime's error with its code, e.g. "ORT_RUNTIME_EXCEPTION: Non-zero status ...".
std::string describe(const Ort::Exception& e) {
  return fmt::format("{}: {}", error_code_name(e.GetOrtErrorCode()), e.what());
}

constexpr std::string_view SCORES_OUTPUT = "output";

// The scores are the output named "output". Public exports of the model name
// their only output otherwise ("logits", "y"), so a model with a single output
// is read through that one; with several and none named "output" there is no
// telling which holds the scores.
std::optional<std::size_t> scores_output_index(const std::vector<std::string>& names) {
  const auto found = std::find(names.begin(), names.end(), SCORES_OUTPUT);
  if (found != names.end()) return static_cast<std::size_t>(found - names.begin());
  if (names.size() == 1) return 0;
  return std::nullopt;
}

}  // namespace

Result<std::size_t, std::string> argmax_class(std::span<const float> scores) {
  const auto best = arg_max(scores);
  if (!best) return fail(std::string("sub_row should not be empty"));
  return *best;
}

SpeechSegmenter::SpeechSegmenter(Ort::Session session, std::string input_name,
                                 std::vector<std::string> output_names, std::span<const std::int16_t> samples,
                                 std::uint32_t sample_rate)
    : session_(std::move(session)),
      input_name_(std::move(input_name)),
      output_names_(std::move(output_names)),
      scores_output_(scores_output_index(output_names_)),
      sample_count_(samples.size()),
      sample_rate_(sample_rate),
      window_len_(static_cast<std::uint32_t>(sample_rate * WINDOW_SECONDS)) {
  const std::size_t padding = window_len_ - sample_count_ % window_len_;
  padded_audio_.reserve(sample_count_ + padding);
  padded_audio_.assign(samples.begin(), samples.end());
  padded_audio_.resize(sample_count_ + padding, 0);
  window_count_ = sample_count_ == 0 ? 0 : padded_audio_.size() / window_len_;
}

SegmentationItem SpeechSegmenter::next() {
  while (true) {
    if (!finished_.empty()) {
      SpeechSegment segment = std::move(finished_.front());
      finished_.pop_front();
      return segment;
    }
    if (done_) return SegmentationEnd{};
    if (next_window_ < window_count_) {
      if (auto error = process_next_window()) return SegmentationError{std::move(*error)};
      continue;
    }
    if (in_speech_) close_run(after_last_frame_);
    done_ = true;
  }
}

std::optional<std::string> SpeechSegmenter::process_next_window() {
  const std::size_t start = next_window_ * window_len_;
  ++next_window_;
  const std::size_t end = std::min(start + window_len_, padded_audio_.size());
  std::vector<float> input(padded_audio_.begin() + static_cast<std::ptrdiff_t>(start),
                           padded_audio_.begin() + static_cast<std::ptrdiff_t>(end));
  const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(input.size())};

  Ort::Value tensor{nullptr};
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return fmt::format("Failed to prepare inputs: {}", describe(e));
  }

  std::vector<Ort::Value> outputs;
  try {
    const char* input_name = input_name_.c_str();
    std::vector<const char*> output_names;
    for (const std::string& name : output_names_) output_names.push_back(name.c_str());
    outputs = session_.Run(Ort::RunOptions{nullptr}, &input_name, &tensor, 1, output_names.data(),
                           output_names.size());
  } catch (const Ort::Exception& e) {
    return fmt::format("Failed to run the session: {}", describe(e));
  }

  if (!scores_output_) return std::string("Output tensor error: Output tensor not found");
  const Ort::Value& scores = outputs[*scores_output_];

  const std::string extraction_error = "Tensor extraction error: Failed to extract tensor";
  std::vector<std::int64_t> dims;
  const float* data = nullptr;
  try {
    if (!scores.IsTensor()) return extraction_error;
    const auto info = scores.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return extraction_error;
    dims = info.GetShape();
    data = scores.GetTensorData<float>();
  } catch (const Ort::Exception&) {
    return extraction_error;
  }
  // [batch, frames, classes]
  if (dims.size() != 3 || std::any_of(dims.begin(), dims.end(), [](std::int64_t d) { return d < 0; })) {
    return extraction_error;
  }

  // Batch entries and their frames, in order, form one run of frames.
  const auto frames = static_cast<std::size_t>(dims[0] * dims[1]);
  const auto classes = static_cast<std::size_t>(dims[2]);
  const auto window_start = static_cast<std::int64_t>(start);
  for (std::size_t k = 0; k < frames; ++k) {
    const auto class_index = argmax_class({data + k * classes, classes});
    if (!class_index) return class_index.error();
    const std::int64_t position = window_start + FIRST_FRAME_OFFSET + static_cast<std::int64_t>(k) * FRAME_STEP;
    apply_frame(*class_index, position);
    after_last_frame_ = position + FRAME_STEP;
  }
  return std::nullopt;
}

void SpeechSegmenter::apply_frame(std::size_t class_index, std::int64_t position) {
  const bool speech = class_index != 0;
  if (speech && !in_speech_) {
    run_start_ = position;
    in_speech_ = true;
  } else if (!speech && in_speech_) {
    close_run(position);
  }
}

void SpeechSegmenter::close_run(std::int64_t end_position) {
  const double rate = static_cast<double>(sample_rate_);
  SpeechSegment segment;
  segment.start = static_cast<double>(run_start_) / rate;
  segment.end = static_cast<double>(end_position) / rate;
  // Recomputing the offsets from the times in floating point can land one
  // below the integer position (8011 gives 8010); that is the intended index.
  const double last_start = sample_count_ == 0 ? 0.0 : static_cast<double>(sample_count_ - 1);
  const auto first = static_cast<std::size_t>(std::min(segment.start * rate, last_start));
  const auto last = static_cast<std::size_t>(std::min(segment.end * rate, static_cast<double>(sample_count_)));
  segment.samples.assign(padded_audio_.begin() + static_cast<std::ptrdiff_t>(first),
                         padded_audio_.begin() + static_cast<std::ptrdiff_t>(std::max(first, last)));
  finished_.push_back(std::move(segment));
  in_speech_ = false;
}

Result<SpeechSegmenter, std::string> segment_speech(std::span<const std::int16_t> samples,
                                                    std::uint32_t sample_rate,
                                                    const std::filesystem::path& model,
                                                    DiarizationProvider provider) {
  if (static_cast<std::uint32_t>(sample_rate * WINDOW_SECONDS) == 0) {
    return fail(fmt::format("Invalid sample rate: {}", sample_rate));
  }
  auto session = open_model_session(model, provider);
  if (!session) return fail(std::move(session).error());
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    if (session->GetInputCount() == 0) return fail(std::string("The segmentation model has no input"));
    std::string input_name = session->GetInputNameAllocated(0, allocator).get();
    std::vector<std::string> output_names;
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      output_names.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
    }
    return SpeechSegmenter(std::move(*session), std::move(input_name), std::move(output_names), samples,
                           sample_rate);
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace orvella::diarization
