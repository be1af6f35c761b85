#include "src/engines/audio/pcm_range.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/sample_rate.h"
#include "common/wav_reader.h"
#include "src/engines/audio/direct_wav.h"

namespace orvella::audio {
namespace {

// Where a file that is not a walkable WAV is looked at for the reader's own
// account of what is wrong with it.
constexpr std::size_t ERROR_HEAD_BYTES = 64 * 1024;

}  // namespace

Result<PcmRange, std::string> PcmRange::open(const std::filesystem::path& path, std::uint64_t samples) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
  // Tags of any size may come before the samples, as in an upload taken as
  // it is: the header is gathered by walking the chunks, as direct_wav does.
  auto header = read_wav_header(in, size);
  if (!header) {
    in.clear();
    in.seekg(0);
    std::vector<std::uint8_t> head(std::min<std::uintmax_t>(size, ERROR_HEAD_BYTES));
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    auto reader = wav::WavReader::parse(std::move(head));
    return fail(reader ? std::string("no data chunk found") : reader.error().message());
  }
  auto reader = wav::WavReader::parse(std::move(header->image));
  if (!reader) return fail(reader.error().message());
  const auto& layout = reader->layout();
  if (layout.sample_format != wav::SampleFormat::Int || layout.bits_per_sample != 16 || layout.container_bytes != 2 ||
      layout.channels != 1 || layout.sample_rate != SAMPLE_RATE)
    return fail(std::string("not 16 kHz mono 16-bit PCM"));
  // Never beyond what the file holds, whatever the caller counted.
  const std::uint64_t data_offset = header->data_offset;
  const std::uint64_t present = size > data_offset ? (size - data_offset) / 2 : 0;
  return PcmRange(path, data_offset, std::min(samples, present));
}

Result<std::vector<float>, std::string> PcmRange::read(std::uint64_t first, std::uint64_t count) const {
  std::vector<float> out;
  if (first >= samples_) return out;
  count = std::min(count, samples_ - first);
  std::ifstream in(path_, std::ios::binary);
  if (!in) return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
  in.seekg(static_cast<std::streamoff>(data_offset_ + first * 2));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * 2);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)) / 2;
  out.resize(got);
  for (std::size_t i = 0; i < got; ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                 static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8);
    out[i] = static_cast<float>(value) / 32768.0f;
  }
  return out;
}

Result<std::vector<float>, std::string> PcmRange::read_seconds(double offset, double length) const {
  const auto first = static_cast<std::uint64_t>(std::max<long long>(0, std::llround(offset * SAMPLE_RATE)));
  const auto end =
      static_cast<std::uint64_t>(std::max<long long>(0, std::llround((offset + length) * SAMPLE_RATE)));
  return read(first, end > first ? end - first : 0);
}

}  // namespace orvella::audio
