#pragma once
// The one way every model library opens an ONNX Runtime session.

#include <filesystem>
#include <functional>
#include <string>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"

namespace orvella::ort {

// Loads the runtime if needed and creates a session for the model file with
// graph optimisation level 3 and whatever `configure` adds to the options
// (threads, execution providers). A missing file fails with "File at `{path}`
// does not exist" once the options are configured and before the runtime
// sees the file. Error: the text (the runtime's message for its own
// failures, an exception's message from configure).
Result<Ort::Session, std::string> open_session(const std::filesystem::path& model,
                                               const std::function<void(Ort::SessionOptions&)>& configure);

}  // namespace orvella::ort
