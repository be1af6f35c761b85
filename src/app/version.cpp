/*
 * Builds the version text from the build constants, then loads ONNX Runtime to report its version
 * or, when loading fails, the loader's reason.
 */
#include "src/app/version.h"

#include <fmt/format.h>

#include "common/ort_runtime.h"
#include "orvella_commit.h"

namespace orvella {

std::string version_text() {
  std::string text = fmt::format("orvella {} (commit {})\n", ORVELLA_VERSION, ORVELLA_COMMIT);
  auto loaded = ort::ensure_loaded();
  if (loaded)
    text += fmt::format("ONNX Runtime {}\n", ort::loaded_version());
  else
    text += fmt::format("ONNX Runtime: not available ({})\n", loaded.error());
  return text;
}

}  // namespace orvella
