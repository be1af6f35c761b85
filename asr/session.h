#pragma once
// How the recognizer builds its ONNX Runtime sessions (encoder, decoder-joint).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"

namespace orvella::asr {

enum class ExecutionProvider { Cpu, CoreML };

// "Cpu" or "CoreML", as written in logs.
std::string_view provider_name(ExecutionProvider provider);

struct SessionSettings {
  std::size_t intra_op_threads = 4;
  std::size_t inter_op_threads = 1;
  ExecutionProvider provider = ExecutionProvider::Cpu;
};

// Whether sessions built with these settings allocate through the CPU
// provider's memory arena (the CoreML path runs its CPU provider without one).
bool uses_cpu_arena(const SessionSettings& settings);

// Loads the runtime if needed and creates a session for the model file:
// graph optimisation level 3, the settings' thread counts and, for CoreML
// only, the CoreML provider (compute units CPU and GPU) followed by the CPU
// provider without its memory arena. A provider that does not register is
// logged at ERROR under log::ORT_TARGET and skipped, so the session then runs
// on what did register. A missing file fails with "File at `{path}` does not
// exist" before the runtime sees it. Error: the text (the runtime's message
// for its own failures).
Result<Ort::Session, std::string> create_session(const std::filesystem::path& model,
                                                 const SessionSettings& settings);

}  // namespace orvella::asr
