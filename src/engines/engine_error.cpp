#include "src/engines/engine_error.h"

#include <fmt/format.h>

namespace orvella {
namespace {

constexpr std::array<std::string_view, 6> PREFIXES = {
    "Model not found at path: ", "Failed to load model: ", "Failed to load audio: ", "", "FFmpeg error: ",
    "IO error: "};
constexpr std::array<std::string_view, 6> VARIANTS = {"ModelNotFound", "ModelLoadError", "AudioLoadError", "",
                                                      "FFmpegError", "IoError"};
constexpr int PROCESSING = 3;

}  // namespace

std::string engine_error_text(int index, std::string_view detail, const EngineErrorNames& names) {
  auto prefix = index == PROCESSING ? names.processing_prefix : PREFIXES.at(static_cast<std::size_t>(index));
  return fmt::format("{}{}", prefix, detail);
}

std::string engine_error_debug(int index, std::string_view detail, const EngineErrorNames& names) {
  auto variant = index == PROCESSING ? names.processing_variant : VARIANTS.at(static_cast<std::size_t>(index));
  std::string quoted;
  for (char c : detail) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("{}(\"{}\")", variant, quoted);
}

}  // namespace orvella
