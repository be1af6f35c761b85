/*
 * Finds a WAV file's fmt and data chunk headers by seeking from header to header, copies them with
 * the RIFF header into a small image, and lets WavReader judge that image as if it were the file.
 * direct_wav_samples then accepts only 16-bit integer mono at SAMPLE_RATE whose data chunk fits in
 * the file's size.
 */
#include "src/engines/audio/direct_wav.h"

#include <cstdint>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/sample_rate.h"
#include "common/wav_reader.h"

namespace orvella::audio {
namespace {

// Chunks walked before giving up on finding the data chunk: a file made of
// nothing but tiny chunks is simply converted.
constexpr int MAX_CHUNKS = 4096;
// A fmt chunk is 16, 18 or 40 bytes; anything much larger is not one the readers take.
constexpr std::uint32_t MAX_FMT_BYTES = 1024;

std::uint32_t little_endian_u32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace

std::optional<WavHeader> read_wav_header(std::ifstream& in, std::uint64_t size) {
  char riff[12];
  // Fewer than 12 bytes is not a WAV; the RIFF header itself is left for the reader to check.
  if (!in.read(riff, sizeof riff)) return std::nullopt;
  WavHeader header;
  header.image.assign(riff, riff + sizeof riff);
  bool fmt_seen = false;
  std::uint64_t at = sizeof riff;
  // The loop needs room for a whole 8-byte chunk header before it reads one.
  for (int chunk = 0; chunk < MAX_CHUNKS && at + 8 <= size; ++chunk) {
    char head[8];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(head, sizeof head)) return std::nullopt;
    const std::uint32_t length = little_endian_u32(head + 4);
    const std::string_view id(head, 4);
    if (id == "data") {
      header.image.insert(header.image.end(), head, head + sizeof head);
      // Only the data chunk's header goes into the image; its declared length is checked against
      // the file's size later.
      header.data_offset = at + 8;
      return header;
    }
    if (id == "fmt " && !fmt_seen) {
      if (length > MAX_FMT_BYTES) return std::nullopt;
      std::vector<char> body(length);
      if (!in.read(body.data(), length)) return std::nullopt;
      header.image.insert(header.image.end(), head, head + sizeof head);
      header.image.insert(header.image.end(), body.begin(), body.end());
      // An odd-length chunk carries a pad byte, kept so the image has the same layout as the file.
      if (length % 2) header.image.push_back(0);
      fmt_seen = true;
    }
    // A chunk of length 5 at offset 12 puts the next one at 12 + 8 + 5 + 1 = 26; the sum is
    // 64-bit, so a length near 4 GiB cannot wrap.
    at += 8 + std::uint64_t{length} + (length % 2);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> direct_wav_samples(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  auto header = read_wav_header(in, size);
  if (!header) return std::nullopt;

  // The reader checks the header as it would check the whole file.
  auto reader = wav::WavReader::parse(std::move(header->image));
  if (!reader) return std::nullopt;
  const auto& layout = reader->layout();
  if (layout.sample_format != wav::SampleFormat::Int || layout.bits_per_sample != 16 || layout.container_bytes != 2 ||
      layout.channels != 1 || layout.sample_rate != SAMPLE_RATE)
    return std::nullopt;
  const std::uint64_t samples = reader->declared_samples();
  // For example, data starting at 44 with 16000 samples needs at least 32044 bytes on disk.
  if (header->data_offset + samples * 2 > size) return std::nullopt;
  return samples;
}

}  // namespace orvella::audio
