/*
 * Runs greedy Token-and-Duration Transducer decoding over an encoder output through a
 * decoder-joint ONNX Runtime session, then turns the emitted ids into timed text. search owns one
 * JointInputs, whose five tensors wrap its own buffers. Each step copies encoder frame t into the
 * frame buffer, runs the session and picks the best token and duration from the logits. On a
 * non-blank token, the returned states and the token are fed back through update_state and
 * set_target. greedy_search turns runtime exceptions into errors, and ids_to_pieces maps ids and
 * frames to TimedText through the token table.
 */
#include "asr/decoder_tdt.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "asr/ort_values.h"
#include "asr/unicode_text.h"
#include "common/arg_max.h"

namespace orvella::asr {
namespace {

// The prediction network's state: 2 layers, batch 1, 640 units.
constexpr std::array<std::int64_t, 3> INITIAL_STATE_SHAPE{2, 1, 640};
// One encoder frame covers this many feature frames.
constexpr std::size_t ENCODER_SUBSAMPLING = 8;

constexpr const char* INPUT_NAMES[] = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                       "input_states_2"};
constexpr const char* OUTPUT_NAMES[] = {"outputs", "output_states_1", "output_states_2"};

// Product of the dimensions; an empty shape counts as one element, e.g. {2, 1, 640} gives 1280.
std::size_t element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (const auto d : shape) count *= static_cast<std::size_t>(d);
  return count;
}

// The decoder-joint inputs: tensors created once over buffers owned here and
// refilled in place between runs. A state tensor is rebuilt only when the
// network hands back a state of another shape.
class JointInputs {
 public:
  // The slot numbers are positions in values_ and must follow the order of INPUT_NAMES, since Run
  // pairs names and values by index.
  enum Slot : std::size_t { Frame = 0, Targets = 1, TargetLength = 2, StateH = 3, StateC = 4 };

  explicit JointInputs(std::size_t features, std::int32_t first_target)
      : memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
        frame_(features, 0.0f),
        frame_shape_{1, static_cast<std::int64_t>(features), 1},
        target_(first_target) {
    // Each tensor wraps a member's storage, which is why copying is deleted below and the object
    // must stay where it was built. The frame starts all zeros and the target at the token passed
    // in.
    values_[Frame] = Ort::Value::CreateTensor<float>(memory_, frame_.data(), frame_.size(), frame_shape_.data(), 3);
    values_[Targets] = Ort::Value::CreateTensor<std::int32_t>(memory_, &target_, 1, target_shape_.data(), 2);
    values_[TargetLength] = Ort::Value::CreateTensor<std::int32_t>(memory_, &target_length_, 1, length_shape_.data(), 1);
    for (Slot slot : {StateH, StateC}) {
      State& state = this->state(slot);
      state.shape.assign(INITIAL_STATE_SHAPE.begin(), INITIAL_STATE_SHAPE.end());
      state.data.assign(element_count(state.shape), 0.0f);
      values_[slot] = make_state_tensor(state);
    }
  }

  JointInputs(const JointInputs&) = delete;
  JointInputs& operator=(const JointInputs&) = delete;

  const Ort::Value* values() const noexcept { return values_.data(); }
  std::size_t count() const noexcept { return values_.size(); }
  float* frame() noexcept { return frame_.data(); }
  void set_target(std::int32_t token) noexcept { target_ = token; }

  // Takes a new state with the given shape.
  void set_state(Slot slot, std::span<const std::int64_t> shape, std::span<const float> data) {
    State& state = this->state(slot);
    // With the same shape, the buffer already has the right size and the existing tensor points at
    // it, so an in-place copy is enough. update_state has checked that data holds exactly
    // element_count(shape) values.
    if (std::equal(shape.begin(), shape.end(), state.shape.begin(), state.shape.end())) {
      std::copy(data.begin(), data.end(), state.data.begin());
      return;
    }
    // A new shape may need a new buffer, and assign may move the data, so the tensor is rebuilt
    // over the new storage and shape.
    state.shape.assign(shape.begin(), shape.end());
    state.data.assign(data.begin(), data.end());
    values_[slot] = make_state_tensor(state);
  }

 private:
  struct State {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
  };

  // Any slot other than StateH maps to c_, so callers pass only the two state slots.
  State& state(Slot slot) noexcept { return slot == StateH ? h_ : c_; }

  Ort::Value make_state_tensor(State& state) {
    return Ort::Value::CreateTensor<float>(memory_, state.data.data(), state.data.size(), state.shape.data(),
                                           state.shape.size());
  }

  Ort::MemoryInfo memory_;
  std::vector<float> frame_;
  std::array<std::int64_t, 3> frame_shape_;
  std::int32_t target_;
  std::int32_t target_length_ = 1;
  std::array<std::int64_t, 2> target_shape_{1, 1};
  std::array<std::int64_t, 1> length_shape_{1};
  State h_, c_;
  std::array<Ort::Value, 5> values_{Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr),
                                    Ort::Value(nullptr), Ort::Value(nullptr)};
};

// Reads a state output and shapes it by its first three dimensions.
Result<void, std::string> update_state(const Ort::Value& output, JointInputs& inputs, JointInputs::Slot slot) {
  auto view = ort_values::read_floats(output);
  if (!view) return fail(std::move(view).error());
  if (view->shape.size() < 3)
    return fail(fmt::format("expected at least 3 dimensions, got shape: {}", ort_values::format_shape(view->shape)));
  // Only the first three dimensions are kept, so any further ones must multiply to 1. For example,
  // [2, 1, 640, 1] with 1280 values passes, while [2, 1, 640, 2] fails the count check below.
  const std::span<const std::int64_t> shape(view->shape.data(), 3);
  if (element_count(shape) != view->data.size())
    return fail(fmt::format("cannot view {} values with shape {} as {}", view->data.size(),
                            ort_values::format_shape(view->shape), ort_values::format_shape(shape)));
  inputs.set_state(slot, shape, view->data);
  return {};
}

// Checked before the first run, so a model lacking an expected output fails with a Model error
// that names it.
Result<void, AsrError> check_outputs(const Ort::Session& session) {
  const auto names = ort_values::output_names(session);
  for (const char* wanted : OUTPUT_NAMES) {
    if (std::find(names.begin(), names.end(), wanted) == names.end())
      return fail(model_error(fmt::format("Decoder-joint model has no output named \"{}\"", wanted)));
  }
  return {};
}

Result<Emissions, AsrError> search(Ort::Session& session, const EncoderOutput& encoded, std::size_t vocab_size,
                                   const Ort::RunOptions& run_options) {
  Emissions out;
  const std::size_t frames = encoded.frames();
  // With no encoder frames the session is never run and the result is empty with joint_runs 0; the
  // shape checks below are skipped too.
  if (frames == 0) return out;
  if (encoded.shape[0] == 0) return fail(model_error("Encoder output holds no batch entry"));
  // The frame gather below indexes data by shape, so a size mismatch is rejected before any read.
  if (encoded.data.size() != encoded.shape[0] * encoded.shape[1] * encoded.shape[2])
    return fail(model_error(fmt::format("Encoder output holds {} values, its shape [{}, {}, {}] needs {}",
                                        encoded.data.size(), encoded.shape[0], encoded.shape[1], encoded.shape[2],
                                        encoded.shape[0] * encoded.shape[1] * encoded.shape[2])));
  if (auto checked = check_outputs(session); !checked) return fail(std::move(checked).error());

  const std::size_t features = encoded.features();
  const std::size_t blank = vocab_size - 1;  // wraps for an empty table: then nothing is ever emitted

  // JointInputs holds pointers into itself: it lives here and never moves.
  JointInputs inputs(features, static_cast<std::int32_t>(blank));

  std::array<Ort::Value, 3> outputs{Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr)};
  std::size_t t = 0;
  int symbols = 0;
  const std::span<const float> all(encoded.data);
  while (t < frames) {
    float* frame_data = inputs.frame();
    // Batch 0 of the row-major [batch, D, T'] tensor holds feature d of frame t at d * T' + t, so
    // each frame is a strided column gathered into the contiguous input.
    for (std::size_t d = 0; d < features; ++d) frame_data[d] = all[d * frames + t];

    for (auto& output : outputs) output = Ort::Value(nullptr);  // empty: the runtime allocates them
    session.Run(run_options, INPUT_NAMES, inputs.values(), inputs.count(), OUTPUT_NAMES, outputs.data(),
                outputs.size());
    ++out.joint_runs;

    auto logits = ort_values::read_float_data(outputs[0]);
    if (!logits) return fail(model_error("Failed to extract logits: " + logits.error()));
    const std::span<const float> scores = *logits;
    // The first vocab_size scores are tokens and the rest durations. If the network returns fewer
    // scores, all of them count as tokens and there are no durations.
    const std::size_t token_count = std::min(vocab_size, scores.size());
    // An empty token list falls back to blank; with no duration scores the duration is 0. The
    // duration index itself is the number of frames to move.
    const std::size_t token = arg_max(scores.first(token_count)).value_or(blank);
    const std::size_t duration = arg_max(scores.subspan(token_count)).value_or(0);

    // Only a non-blank token changes what the next run sees. The states from this run and the
    // token become the new inputs; after a blank, the old states and target are fed again.
    if (token != blank) {
      if (auto updated = update_state(outputs[1], inputs, JointInputs::StateH); !updated)
        return fail(model_error("Failed to update state_h: " + updated.error()));
      if (auto updated = update_state(outputs[2], inputs, JointInputs::StateC); !updated)
        return fail(model_error("Failed to update state_c: " + updated.error()));
      out.ids.push_back(token);
      out.frames.push_back(t);
      inputs.set_target(static_cast<std::int32_t>(token));
      ++symbols;
    }

    // Example: at frame 5, a token with duration 0 stays on frame 5 for another run, and a
    // following blank with duration 0 moves to 6. A duration of 3 moves to 8 even after an
    // emission. t may pass frames, which ends the loop.
    if (duration > 0) {
      t += duration;
      symbols = 0;
    } else if (token == blank || symbols >= MAX_TOKENS_PER_FRAME) {
      t += 1;
      symbols = 0;
    }
  }
  return out;
}

constexpr std::string_view WORD_START = "\xE2\x96\x81";  // "▁"

// Each occurrence of WORD_START, a three-byte UTF-8 sequence, becomes one space and every other
// byte is copied, so WORD_START followed by "cat" becomes " cat".
std::string replace_word_starts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(WORD_START)) {
      out.push_back(' ');
      i += WORD_START.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

bool ascii_digits_only(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Matches tokens of the form <...> other than <unk>, which is kept as text.
bool is_dropped_special(std::string_view text) {
  return !text.empty() && text.front() == '<' && text.back() == '>' && text != "<unk>";
}

// Example: frame 3 with hop 160 at 16000 Hz starts at 3 * 160 * 8 = 3840 samples, 0.24 s.
float frame_start_seconds(std::size_t frame, std::size_t hop_samples, std::size_t input_rate) {
  const std::size_t sample = frame * hop_samples * ENCODER_SUBSAMPLING;
  return static_cast<float>(sample) / static_cast<float>(input_rate);
}

}  // namespace

Result<Emissions, AsrError> greedy_search(Ort::Session& decoder_joint, const EncoderOutput& encoded,
                                          std::size_t vocab_size) {
  // Passes a RunOptions that wraps no handle, so the runs use the runtime's defaults and cannot be
  // terminated from outside.
  return greedy_search(decoder_joint, encoded, vocab_size, Ort::RunOptions{nullptr});
}

Result<Emissions, AsrError> greedy_search(Ort::Session& decoder_joint, const EncoderOutput& encoded,
                                          std::size_t vocab_size, const Ort::RunOptions& run_options) {
  // Only Ort::Exception becomes a Runtime error; any other exception leaves the call.
  try {
    return search(decoder_joint, encoded, vocab_size, run_options);
  } catch (const Ort::Exception& e) {
    return fail(AsrError{AsrError::Runtime{e.what()}});
  }
}

std::vector<TimedText> ids_to_pieces(const TokenTable& vocabulary, std::span<const std::size_t> ids,
                                     std::span<const std::size_t> frames, std::size_t hop_samples,
                                     std::size_t input_rate) {
  std::vector<TimedText> pieces;
  std::string accumulated;
  // Ids without a frame, or frames without an id, are ignored.
  const std::size_t count = std::min(ids.size(), frames.size());
  for (std::size_t i = 0; i < count; ++i) {
    const float start = frame_start_seconds(frames[i], hop_samples, input_rate);
    const float end = i + 1 < count ? frame_start_seconds(frames[i + 1], hop_samples, input_rate) : start + 0.01f;
    const std::string_view token = vocabulary.text(ids[i]);
    std::string piece = replace_word_starts(token);
    // A piece that already starts with a space from WORD_START needs no extra one. Example: after
    // "the", the piece "42" becomes " 42".
    if (!accumulated.empty() && !piece.starts_with(' ') && ascii_digits_only(piece)) {
      const std::size_t letters = text::trailing_letter_count(accumulated);
      if (letters >= 2 || (letters == 1 && accumulated.back() == 'a')) piece.insert(piece.begin(), ' ');
    }
    // The drop comes after the spacing check, so a dropped token never reaches accumulated and
    // never affects the spacing of later digits.
    if (is_dropped_special(token)) continue;
    accumulated.append(piece);
    pieces.push_back(TimedText{std::move(piece), start, end});
  }
  return pieces;
}

}  // namespace orvella::asr
