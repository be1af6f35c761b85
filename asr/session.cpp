/*
 * Turns SessionSettings into ONNX Runtime session options. Thread counts are clamped into int, and
 * only the CoreML provider adds registrations, each wrapped so that a runtime exception is logged
 * instead of propagated.
 */
#include "asr/session.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/onnx_session.h"

namespace orvella::asr {
namespace {

int thread_count(std::size_t requested) {
  // SessionOptions takes an int, so a larger request is capped: SIZE_MAX becomes INT_MAX instead
  // of wrapping to a negative count.
  return static_cast<int>(std::min<std::size_t>(requested, INT_MAX));
}

// Registration failures are not errors: the session simply runs on the
// providers that did register (ultimately the CPU, which is always there).
template <class Register>
void register_provider(std::string_view name, Register&& register_it) {
  try {
    register_it();
  } catch (const Ort::Exception& e) {
    log::error(log::ORT_TARGET, "Failed to register execution provider {}: {}", name, e.what());
  }
}

void register_coreml(Ort::SessionOptions& options) {
  register_provider("CoreML", [&] { options.AppendExecutionProvider("CoreML", {{"MLComputeUnits", "CPUAndGPU"}}); });
  // Disabling the CPU arena goes through the same wrapper, so a failure here is logged under the
  // name "CPU"; uses_cpu_arena reports false for this path.
  register_provider("CPU", [&] { options.DisableCpuMemArena(); });
}

}  // namespace

std::string_view provider_name(ExecutionProvider provider) {
  switch (provider) {
    case ExecutionProvider::Cpu: return "Cpu";
    case ExecutionProvider::CoreML: return "CoreML";
  }
  // Reached only for a value outside the enumerators, which is then named as the CPU provider.
  return "Cpu";
}

bool uses_cpu_arena(const SessionSettings& settings) { return settings.provider == ExecutionProvider::Cpu; }

Result<Ort::Session, std::string> create_session(const std::filesystem::path& model,
                                                 const SessionSettings& settings) {
  return ort::open_session(model, [&settings](Ort::SessionOptions& options) {
    options.SetIntraOpNumThreads(thread_count(settings.intra_op_threads));
    options.SetInterOpNumThreads(thread_count(settings.inter_op_threads));
    if (settings.provider == ExecutionProvider::CoreML) register_coreml(options);
  });
}

}  // namespace orvella::asr
