#pragma once
// How the diarization library builds its ONNX Runtime sessions (segmentation,
// speaker embedding). It reports its provider choice as console lines on
// standard error, outside the structured log:
//   "[INFO] brenvik: {message}\n" and "[WARN] brenvik: {message}\n".

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"

namespace orvella::diarization {

enum class DiarizationProvider { Cpu, CoreML, Cuda, DirectML };

// "cpu", "coreml", "cuda", "directml".
std::string_view to_string(DiarizationProvider provider);

// The intra-op threads of a session when the caller names none.
inline constexpr std::size_t DEFAULT_INTRA_OP_THREADS = 4;

// Loads the runtime if needed and creates a session for the model file with
// graph optimisation level 3 and `intra_op_threads` intra-op threads (at
// least one) that sleep, rather than spin, while they wait for work. CUDA and DirectML are not
// built in: they fall back to the CPU with a warning line. CoreML is tried and,
// when it does not register, falls back to the CPU with a warning line; a
// failed registration is never an error. A file whose metadata cannot be read
// fails with "File at `{path}` does not exist" before the runtime sees it.
// Error: the text (the runtime's message for its own failures).
Result<Ort::Session, std::string> open_model_session(const std::filesystem::path& model,
                                                     DiarizationProvider provider,
                                                     std::size_t intra_op_threads = DEFAULT_INTRA_OP_THREADS);

// Whether a model input takes a batch of any size: a tensor whose first
// dimension is left open (named or unknown) rather than fixed.
bool takes_any_batch(const Ort::TypeInfo& input);

}  // namespace orvella::diarization
