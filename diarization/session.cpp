#include "diarization/session.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/onnx_session.h"

namespace orvella::diarization {
namespace {

// One formatted write per line, so concurrent sessions never interleave within a line.
void console_info(std::string_view message) { fmt::print(stderr, "[INFO] brenvik: {}\n", message); }
void console_warn(std::string_view message) { fmt::print(stderr, "[WARN] brenvik: {}\n", message); }

void use_cpu_instead_of(DiarizationProvider unavailable, std::string_view reason) {
  console_warn(fmt::format("{} requested but unavailable: {}. Falling back to CPU.", to_string(unavailable), reason));
  console_info("Using CPU execution provider");
}

void register_provider(Ort::SessionOptions& options, DiarizationProvider provider) {
  switch (provider) {
    case DiarizationProvider::Cpu:
      console_info("Using CPU execution provider");
      return;
    case DiarizationProvider::Cuda:
      use_cpu_instead_of(provider, "CUDA feature not compiled in");
      return;
    case DiarizationProvider::DirectML:
      use_cpu_instead_of(provider, "DirectML feature not compiled in");
      return;
    case DiarizationProvider::CoreML:
      try {
        options.AppendExecutionProvider("CoreML", {{"EnableOnSubgraphs", "1"}});
        console_info("Using CoreML execution provider (Metal GPU)");
      } catch (const Ort::Exception& e) {
        console_warn(fmt::format("Failed to register CoreML: {}. Falling back to CPU.", e.what()));
      }
      return;
  }
}

}  // namespace

std::string_view to_string(DiarizationProvider provider) {
  switch (provider) {
    case DiarizationProvider::Cpu: return "cpu";
    case DiarizationProvider::CoreML: return "coreml";
    case DiarizationProvider::Cuda: return "cuda";
    case DiarizationProvider::DirectML: return "directml";
  }
  return "cpu";
}

Result<Ort::Session, std::string> open_model_session(const std::filesystem::path& model,
                                                     DiarizationProvider provider, std::size_t intra_op_threads) {
  return ort::open_session(model, [provider, intra_op_threads](Ort::SessionOptions& options) {
    register_provider(options, provider);
    options.SetIntraOpNumThreads(static_cast<int>(std::clamp<std::size_t>(intra_op_threads, 1, 1024)));
    // Idle workers sleep instead of spinning: a spinning worker burns a
    // processor the recognizer (running beside it for /inference) or the
    // session's own busy threads need. On two shared cores spinning tripled
    // the processor time of the embeddings (docs/speed.md).
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  });
}

bool takes_any_batch(const Ort::TypeInfo& input) {
  if (input.GetONNXType() != ONNX_TYPE_TENSOR) return false;
  const auto shape = input.GetTensorTypeAndShapeInfo().GetShape();
  return !shape.empty() && shape[0] < 0;
}

}  // namespace orvella::diarization
