/*
 * Opens an ONNX Runtime session for a model file. It loads the runtime once through
 * ensure_loaded(), sets graph optimisation level 3, lets the caller adjust the options, checks
 * that the file exists, and turns exceptions from the runtime or from configure into error text.
 */
#include "common/onnx_session.h"

#include <system_error>

#include <fmt/format.h>

#include "common/ort_runtime.h"

namespace orvella::ort {
namespace {

// Cast to the runtime's GraphOptimizationLevel enum where the options are built.
constexpr int GRAPH_OPTIMIZATION_LEVEL = 3;

}  // namespace

Result<Ort::Session, std::string> open_session(const std::filesystem::path& model,
                                               const std::function<void(Ort::SessionOptions&)>& configure) {
  if (auto loaded = ensure_loaded(); !loaded) return fail(std::move(loaded).error());
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(GRAPH_OPTIMIZATION_LEVEL));
    configure(options);

    std::error_code ec;
    // An error while checking is held in ec and counts as a missing file, so this check never
    // throws.
    if (!std::filesystem::exists(model, ec)) return fail(fmt::format("File at `{}` does not exist", model.string()));
    return Ort::Session(env(), model.c_str(), options);
  } catch (const Ort::Exception& e) {
    return fail(std::string(e.what()));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

}  // namespace orvella::ort
