#pragma once
// Greedy Token-and-Duration Transducer search over encoder frames, and the
// conversion of the emitted token ids into timed text pieces.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "asr/error.h"
#include "asr/timestamps.h"
#include "asr/vocab.h"
#include "common/result.h"

namespace orvella::asr {

// At most this many tokens are emitted on one encoder frame before the search
// is forced on to the next frame.
inline constexpr int MAX_TOKENS_PER_FRAME = 10;

// The encoder's "outputs" tensor: shape [batch, D, T'] in row-major order.
// The search reads batch 0.
struct EncoderOutput {
  std::array<std::size_t, 3> shape{};
  std::vector<float> data;

  std::size_t features() const noexcept { return shape[1]; }
  std::size_t frames() const noexcept { return shape[2]; }
};

struct Emissions {
  std::vector<std::size_t> ids;     // emitted token ids, in order
  std::vector<std::size_t> frames;  // encoder frame of each emitted id
  std::size_t joint_runs = 0;       // decoder-joint runs the search needed
};

// The greedy search. For frame t and the last emitted token (the blank id
// vocab_size - 1 at the start) the decoder-joint network scores the tokens
// (its first vocab_size outputs) and the durations (the rest); the best of
// each wins, ties and NaN going to the later index. A non-blank token is
// emitted on frame t and updates the last token and the network state; a
// duration k > 0 moves k frames on; duration 0 stays on the frame unless the
// token was blank or MAX_TOKENS_PER_FRAME tokens were emitted there.
//
// The network is run by name with inputs "encoder_outputs" [1, D, 1],
// "targets" [1, 1] int32, "target_length" [1] int32 (1), "input_states_1" and
// "input_states_2" (zeros [2, 1, 640] at the start), and outputs "outputs",
// "output_states_1", "output_states_2". Input tensors are created once over
// buffers owned here and updated in place between runs.
//
// Errors: AsrError::Runtime for run failures; AsrError::Model for outputs the
// search cannot read ("Failed to extract logits: {}", "Failed to update
// state_h: {}", "Failed to update state_c: {}", a missing output, an encoder
// output without a batch entry). Every run uses `run_options`, so a
// terminate flag set on them from another thread ends the search with a
// Runtime error at the next run.
Result<Emissions, AsrError> greedy_search(Ort::Session& decoder_joint, const EncoderOutput& encoded,
                                          std::size_t vocab_size);
Result<Emissions, AsrError> greedy_search(Ort::Session& decoder_joint, const EncoderOutput& encoded,
                                          std::size_t vocab_size, const Ort::RunOptions& run_options);

// Turns emitted ids and their encoder frames into timed pieces. An encoder
// frame spans hop_samples * 8 samples; a piece ends where the next emitted id
// starts (10 ms after its start for the last). "▁" becomes a space; a
// digits-only piece gets a space before it when the text so far ends in two
// or more letters, or in the single letter "a"; bracketed tokens other than
// "<unk>" are dropped (their frame still ends the piece before).
std::vector<TimedText> ids_to_pieces(const TokenTable& vocabulary, std::span<const std::size_t> ids,
                                     std::span<const std::size_t> frames, std::size_t hop_samples,
                                     std::size_t input_rate);

}  // namespace orvella::asr
