#include "asr/session.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/ort_runtime.h"

namespace orvella::asr {
namespace {

constexpr int GRAPH_OPTIMIZATION_LEVEL = 3;

int thread_count(std::size_t requested) {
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
  register_provider("CPU", [&] { options.DisableCpuMemArena(); });
}

}  // namespace

std::string_view provider_name(ExecutionProvider provider) {
  switch (provider) {
    case ExecutionProvider::Cpu: return "Cpu";
    case ExecutionProvider::CoreML: return "CoreML";
  }
  return "Cpu";
}

Result<Ort::Session, std::string> create_session(const std::filesystem::path& model,
                                                 const SessionSettings& settings) {
  if (auto loaded = ort::ensure_loaded(); !loaded) return fail(std::move(loaded).error());
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(GRAPH_OPTIMIZATION_LEVEL));
    options.SetIntraOpNumThreads(thread_count(settings.intra_op_threads));
    options.SetInterOpNumThreads(thread_count(settings.inter_op_threads));
    if (settings.provider == ExecutionProvider::CoreML) register_coreml(options);

    std::error_code ec;
    if (!std::filesystem::exists(model, ec)) return fail(fmt::format("File at `{}` does not exist", model.string()));
    return Ort::Session(ort::env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace orvella::asr
