// Feeds arbitrary bytes, as an uploaded file, to the check that decides
// whether it is read as it is; whatever it accepts the WAV reader must read
// to the same number of samples.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/wav_reader.h"
#include "common/sample_rate.h"
#include "src/engines/audio/direct_wav.h"

namespace {

// A private file for the whole run, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvella-fuzz-direct-wav-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  {
    std::ofstream out(scratch.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto samples = orvella::audio::direct_wav_samples(scratch.path);
  if (!samples) return 0;
  auto reader = orvella::wav::WavReader::open(scratch.path);
  if (!reader || !reader->complete() || reader->declared_samples() != *samples) std::abort();
  const auto& layout = reader->layout();
  if (layout.bits_per_sample != 16 || layout.channels != 1 || layout.sample_rate != orvella::SAMPLE_RATE) std::abort();
  return 0;
}
