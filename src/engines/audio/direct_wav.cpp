#include "src/engines/audio/direct_wav.h"

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/wav_reader.h"

namespace orvella::audio {
namespace {

// Enough for the RIFF header, a fmt chunk and the usual metadata chunks in
// front of the data; a header larger than this is simply converted.
constexpr std::size_t HEADER_BYTES = 64 * 1024;

}  // namespace

std::optional<std::uint64_t> direct_wav_samples(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> head(std::min<std::uintmax_t>(size, HEADER_BYTES));
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  if (static_cast<std::size_t>(in.gcount()) != head.size()) return std::nullopt;

  auto reader = wav::WavReader::parse(std::move(head));
  if (!reader) return std::nullopt;
  const auto& layout = reader->layout();
  if (layout.sample_format != wav::SampleFormat::Int || layout.bits_per_sample != 16 || layout.container_bytes != 2 ||
      layout.channels != 1 || layout.sample_rate != TARGET_SAMPLE_RATE)
    return std::nullopt;
  const std::uint64_t samples = reader->declared_samples();
  if (reader->data_offset() + samples * 2 > size) return std::nullopt;
  return samples;
}

}  // namespace orvella::audio
