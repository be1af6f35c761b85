/*
 * Finds speech runs in a recording by running a segmentation model over consecutive fixed-length
 * windows and taking each frame's highest-scoring class as speech (any class but 0) or silence.
 * SpeechSegmenter::next produces segments lazily. It runs the next window or batch of windows,
 * feeds each frame through apply_frame, and queues each finished run, with its times and samples,
 * in finished_. Batches are used only when the model accepts any batch size, and a failed batch is
 * replayed window by window. segment_speech opens the session and reads the model's input and
 * output names.
 */
#include "diarization/segment.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/arg_max.h"

namespace orvella::diarization {
namespace {

// Codes not listed here become ORT_UNKNOWN_ERROR.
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
  // An empty score row has no maximum and gives this error.
  if (!best) return fail(std::string("sub_row should not be empty"));
  return *best;
}

// A window_batch of 0 is treated as 1. With a 1000-sample window, 2500 samples make 3 windows and
// exactly 3000 make 4, the last being all padding.
SpeechSegmenter::SpeechSegmenter(Ort::Session session, std::string input_name,
                                 std::vector<std::string> output_names, std::vector<std::int16_t> samples,
                                 std::uint32_t sample_rate, std::size_t window_batch)
    : session_(std::move(session)),
      input_name_(std::move(input_name)),
      output_names_(std::move(output_names)),
      scores_output_(scores_output_index(output_names_)),
      audio_(std::move(samples)),
      sample_rate_(sample_rate),
      window_len_(static_cast<std::uint32_t>(sample_rate * WINDOW_SECONDS)),
      window_batch_(std::max<std::size_t>(window_batch, 1)) {
  // The zeros that complete the last window always make one more window.
  window_count_ = audio_.empty() ? 0 : audio_.size() / window_len_ + 1;
}

// Queued segments are returned first. Otherwise more windows are run until one closes a run, and
// after the last window any open run is closed before the end is reported. A window's error is
// returned once, and the next call goes on with the following window.
SegmentationItem SpeechSegmenter::next() {
  while (true) {
    if (!finished_.empty()) {
      SpeechSegment segment = std::move(finished_.front());
      finished_.pop_front();
      return segment;
    }
    if (done_) return SegmentationEnd{};
    if (next_window_ < window_count_) {
      if (auto error = process_next_windows()) return SegmentationError{std::move(*error)};
      continue;
    }
    // A run still open closes at the end of the last frame seen, which can lie in the zero
    // padding; close_run clamps its samples.
    if (in_speech_) close_run(after_last_frame_);
    done_ = true;
  }
}

std::optional<std::string> SpeechSegmenter::process_next_windows() {
  // count is at least 1, because next() calls this only while windows remain.
  const std::size_t count = std::min(window_batch_, window_count_ - next_window_);
  // Windows before alone_until_ belong to a batch that failed, so they are run one at a time.
  if (count > 1 && next_window_ >= alone_until_) {
    if (process_batch(next_window_, count)) {
      next_window_ += count;
      return std::nullopt;
    }
    // Run alone, each window of the failed batch gets its own result or error.
    alone_until_ = next_window_ + count;
  }
  return process_window(next_window_++);
}

Result<std::vector<Ort::Value>, std::string> SpeechSegmenter::run_windows(std::size_t first, std::size_t count) {
  // Raw sample values, the zeros past the recording included.
  std::vector<float> input(count * window_len_, 0.0f);
  // Both bounds are clamped to the recording, so the last windows copy fewer samples or none and
  // keep zeros after them.
  const std::size_t begin = std::min(first * window_len_, audio_.size());
  const std::size_t end = std::min((first + count) * window_len_, audio_.size());
  std::copy(audio_.begin() + static_cast<std::ptrdiff_t>(begin), audio_.begin() + static_cast<std::ptrdiff_t>(end),
            input.begin());
  const std::array<std::int64_t, 3> shape{static_cast<std::int64_t>(count), 1,
                                          static_cast<std::int64_t>(window_len_)};

  Ort::Value tensor{nullptr};
  try {
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return fail(fmt::format("Failed to prepare inputs: {}", describe(e)));
  }

  try {
    const char* input_name = input_name_.c_str();
    std::vector<const char*> output_names;
    for (const std::string& name : output_names_) output_names.push_back(name.c_str());
    // Every declared output is requested in the model's order, so scores_output_ indexes the
    // returned vector.
    return session_.Run(Ort::RunOptions{nullptr}, &input_name, &tensor, 1, output_names.data(),
                        output_names.size());
  } catch (const Ort::Exception& e) {
    return fail(fmt::format("Failed to run the session: {}", describe(e)));
  }
}

namespace {

struct WindowScores {
  std::vector<std::int64_t> dims;  // [batch, frames, classes], none negative
  const float* data = nullptr;
};

// The scores of a run, or the window's error text.
Result<WindowScores, std::string> scores_of(const std::vector<Ort::Value>& outputs,
                                            std::optional<std::size_t> scores_output) {
  // Without an identifiable scores output, every window fails with this text.
  if (!scores_output) return fail(std::string("Output tensor error: Output tensor not found"));
  const Ort::Value& scores = outputs[*scores_output];
  const std::string extraction_error = "Tensor extraction error: Failed to extract tensor";
  WindowScores out;
  try {
    if (!scores.IsTensor()) return fail(extraction_error);
    const auto info = scores.GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(extraction_error);
    out.dims = info.GetShape();
    out.data = scores.GetTensorData<float>();
  } catch (const Ort::Exception&) {
    return fail(extraction_error);
  }
  // Only a rank-3 shape with no negative (dynamic) dimension is read.
  if (out.dims.size() != 3 ||
      std::any_of(out.dims.begin(), out.dims.end(), [](std::int64_t d) { return d < 0; })) {
    return fail(extraction_error);
  }
  return out;
}

}  // namespace

std::optional<std::string> SpeechSegmenter::process_window(std::size_t index) {
  auto outputs = run_windows(index, 1);
  if (!outputs) return std::move(outputs).error();
  auto scores = scores_of(*outputs, scores_output_);
  if (!scores) return std::move(scores).error();

  // Batch entries and their frames, in order, form one run of frames.
  const auto frames = static_cast<std::size_t>(scores->dims[0] * scores->dims[1]);
  const auto classes = static_cast<std::size_t>(scores->dims[2]);
  const auto window_start = static_cast<std::int64_t>(index * window_len_);
  for (std::size_t k = 0; k < frames; ++k) {
    const auto class_index = argmax_class({scores->data + k * classes, classes});
    // An empty score row stops the window with this error; the frames before it have already been
    // applied.
    if (!class_index) return class_index.error();
    const std::int64_t position = window_start + FIRST_FRAME_OFFSET + static_cast<std::int64_t>(k) * FRAME_STEP;
    apply_frame(*class_index, position);
    // Marks the end of the last frame applied, where a run still open at the end is closed.
    after_last_frame_ = position + FRAME_STEP;
  }
  return std::nullopt;
}

bool SpeechSegmenter::process_batch(std::size_t first, std::size_t count) {
  auto outputs = run_windows(first, count);
  // A failure returns false before any segment state changes, so the window-by-window replay
  // starts from the same state.
  if (!outputs) return false;
  auto scores = scores_of(*outputs, scores_output_);
  // Without classes every window fails alone with its own error.
  if (!scores || scores->dims[0] != static_cast<std::int64_t>(count) || scores->dims[2] == 0) return false;
  // Each window's scores form a frames × classes block, with the blocks laid out window after
  // window.
  const auto frames = static_cast<std::size_t>(scores->dims[1]);
  const auto classes = static_cast<std::size_t>(scores->dims[2]);
  for (std::size_t w = 0; w < count; ++w) {
    apply_window_frames(first + w, scores->data + w * frames * classes, frames, classes);
  }
  return true;
}

void SpeechSegmenter::apply_window_frames(std::size_t index, const float* scores, std::size_t frames,
                                          std::size_t classes) {
  const auto window_start = static_cast<std::int64_t>(index * window_len_);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::int64_t position = window_start + FIRST_FRAME_OFFSET + static_cast<std::int64_t>(k) * FRAME_STEP;
    // process_batch has checked that classes is non-zero, so every row passed here is non-empty.
    apply_frame(*argmax_class({scores + k * classes, classes}), position);
    after_last_frame_ = position + FRAME_STEP;
  }
}

void SpeechSegmenter::apply_frame(std::size_t class_index, std::int64_t position) {
  // A run starts at the position of its first speech frame and ends at the position of the first
  // silent frame after it.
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
  // For example, at 16 kHz a run from position 8011 to 16011 becomes 0.5006875 s to 1.0006875 s.
  segment.start = static_cast<double>(run_start_) / rate;
  segment.end = static_cast<double>(end_position) / rate;
  // Recomputing the offsets from the times in floating point can land one
  // below the integer position (8011 gives 8010); that is the intended index.
  const std::size_t sample_count = audio_.size();
  // The start is clamped to the last sample and the end to the sample count, and the end is never
  // below the start. A run starting in the padding therefore keeps only the last sample, and empty
  // audio gives an empty slice.
  const double last_start = sample_count == 0 ? 0.0 : static_cast<double>(sample_count - 1);
  const auto first = static_cast<std::size_t>(std::min(segment.start * rate, last_start));
  const auto last = static_cast<std::size_t>(std::min(segment.end * rate, static_cast<double>(sample_count)));
  segment.samples.assign(audio_.begin() + static_cast<std::ptrdiff_t>(first),
                         audio_.begin() + static_cast<std::ptrdiff_t>(std::max(first, last)));
  finished_.push_back(std::move(segment));
  in_speech_ = false;
}

Result<SpeechSegmenter, std::string> segment_speech(std::span<const std::int16_t> samples,
                                                    std::uint32_t sample_rate,
                                                    const std::filesystem::path& model,
                                                    DiarizationProvider provider, const SegmenterSettings& settings) {
  // Copies the samples into a vector the segmenter keeps for cutting out segments.
  return segment_speech(std::vector<std::int16_t>(samples.begin(), samples.end()), sample_rate, model, provider,
                        settings);
}

Result<SpeechSegmenter, std::string> segment_speech(std::vector<std::int16_t>&& samples,
                                                    std::uint32_t sample_rate,
                                                    const std::filesystem::path& model,
                                                    DiarizationProvider provider, const SegmenterSettings& settings) {
  // A rate whose window rounds down to 0 samples is refused, since window_len_ divides the sample
  // count.
  if (static_cast<std::uint32_t>(sample_rate * WINDOW_SECONDS) == 0) {
    return fail(fmt::format("Invalid sample rate: {}", sample_rate));
  }
  auto session = open_model_session(model, provider, settings.threads);
  if (!session) return fail(std::move(session).error());
  try {
    Ort::AllocatorWithDefaultOptions allocator;
    if (session->GetInputCount() == 0) return fail(std::string("The segmentation model has no input"));
    std::string input_name = session->GetInputNameAllocated(0, allocator).get();
    std::vector<std::string> output_names;
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      output_names.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
    }
    // Windows are batched only when the first input takes any batch size; otherwise each run holds
    // one window.
    const std::size_t window_batch =
        takes_any_batch(session->GetInputTypeInfo(0)) ? settings.window_batch : std::size_t{1};
    return SpeechSegmenter(std::move(*session), std::move(input_name), std::move(output_names), std::move(samples),
                           sample_rate, window_batch);
  } catch (const Ort::Exception& e) {
    // Errors while reading names or types carry only the runtime's message, without the code that
    // describe adds.
    return fail(std::string(e.what()));
  }
}

}  // namespace orvella::diarization
