/*
 * Lists the diarization model files that are not present as regular files, checking both names in
 * turn.
 */
#include "src/diarizer/model_files.h"

#include <system_error>

#include "src/diarizer/engine.h"

namespace orvella::diarizer {

std::vector<std::string> missing_model_files(const std::filesystem::path& model_dir) {
  std::vector<std::string> missing;
  for (const char* name : {SEGMENTATION_MODEL_FILE, EMBEDDING_MODEL_FILE}) {
    // A failed check, for example for lack of permission, counts as missing instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model_dir / name, ec)) missing.emplace_back(name);
  }
  return missing;
}

}  // namespace orvella::diarizer
