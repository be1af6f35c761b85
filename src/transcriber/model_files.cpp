/*
 * Reports which of the three files the recognizer needs are not regular files in the model folder,
 * without opening any of them.
 */
#include "src/transcriber/model_files.h"

#include <system_error>

#include "asr/model_tdt.h"
#include "src/transcriber/engine.h"

namespace orvella::transcriber {
namespace {

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload turns an absent or unreadable path into false instead of throwing an
  // exception.
  return std::filesystem::is_regular_file(path, ec);
}

template <class Locate>
bool network_present(const std::filesystem::path& dir, Locate locate) {
  // A network counts as missing when locate finds no accepted name, or when the name it finds is
  // not a regular file.
  const auto found = locate(dir);
  return found && is_file(*found);
}

}  // namespace

std::vector<std::string> missing_model_files(const std::filesystem::path& model_dir) {
  const std::filesystem::path dir = model_dir / MODEL_FOLDER;
  const std::string folder = std::string(MODEL_FOLDER) + "/";
  std::vector<std::string> missing;
  if (!is_file(dir / "vocab.txt")) missing.push_back(folder + "vocab.txt");
  if (!network_present(dir, asr::locate_encoder)) missing.push_back(folder + DEFAULT_ENCODER_FILE);
  if (!network_present(dir, asr::locate_decoder_joint)) missing.push_back(folder + DEFAULT_DECODER_JOINT_FILE);
  return missing;
}

}  // namespace orvella::transcriber
