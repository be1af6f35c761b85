/*
 * Reads a whole WAVE file into memory and parses its RIFF header with a bounds-checked
 * little-endian Cursor. parse walks the chunks up to "data", and parse_fmt_chunk validates the
 * format: plain, extended or extensible PCM, or 32-bit float. The reader keeps the bytes together
 * with the data chunk's offset and the length actually present. decode_f32 and decode_i16 then
 * convert the interleaved samples through decode_ints, which picks a fixed container width at
 * compile time and shifts away the unused low bits. Failures come back as WavError values.
 */
#include "common/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace orvella::wav {
namespace {

// Format tags as stored in the fmt chunk; an extensible header carries the real tag in the first
// two bytes of its subformat GUID.
constexpr std::uint16_t FORMAT_PCM = 0x0001;
constexpr std::uint16_t FORMAT_IEEE_FLOAT = 0x0003;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// Bytes 2..15 of every KSDATAFORMAT_SUBTYPE_* GUID built from a format tag.
constexpr std::array<std::uint8_t, 14> SUBFORMAT_GUID_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Sequential little-endian reads that stop at the end of the buffer.
class Cursor {
 public:
  // The cursor only views the bytes; the buffer must outlive it and must not be reallocated while
  // it is in use.
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  // Never underflows: every read either advances pos_ within the buffer or sets it to the end.
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // A short read consumes everything left, so every later read fails too, and a truncated header
  // surfaces as one end-of-file error rather than as misaligned fields.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (n > remaining()) {
      pos_ = bytes_.size();
      return std::nullopt;
    }
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint16_t> u16() {
    auto b = take(2);
    if (!b) return std::nullopt;
    // The bytes promote to int before the shift; bytes 0x34 0x12 yield 0x1234.
    return static_cast<std::uint16_t>((*b)[0] | (*b)[1] << 8);
  }
  std::optional<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return static_cast<std::uint32_t>((*b)[0]) | static_cast<std::uint32_t>((*b)[1]) << 8 |
           static_cast<std::uint32_t>((*b)[2]) << 16 | static_cast<std::uint32_t>((*b)[3]) << 24;
  }
  std::optional<std::string_view> tag() {
    auto b = take(4);
    if (!b) return std::nullopt;
    // A view into the buffer, compared against four-character ids such as "RIFF" or "fmt ".
    return std::string_view(reinterpret_cast<const char*>(b->data()), 4);
  }
  // Moves past n bytes; false (at the end) when fewer remain.
  bool skip(std::uint64_t n) {
    // n is 64-bit, so a chunk size plus its pad byte cannot wrap before this comparison.
    if (n > remaining()) {
      pos_ = bytes_.size();
      return false;
    }
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Unwraps a cursor read or returns "Failed to read enough bytes." from the
// enclosing function.
#define WAV_READ(var, expr)                  \
  auto var##_read = (expr);                  \
  if (!var##_read) return fail(WavError::eof()); \
  auto var = *var##_read

// Reads the 16 fixed bytes of a fmt chunk, then whatever extension its size and tag call for, and
// leaves the cursor at the end of the chunk. The checks run in a fixed order, so the first failing
// rule decides the message.
Result<WavSpec, WavError> parse_fmt_chunk(Cursor& in, std::uint32_t chunk_size) {
  // Fewer than 16 bytes cannot hold the fixed fields read next.
  if (chunk_size < 16) return fail(WavError::ill_formed("invalid fmt chunk size"));
  WAV_READ(format_tag, in.u16());
  WAV_READ(channels, in.u16());
  WAV_READ(sample_rate, in.u32());
  WAV_READ(byte_rate, in.u32());
  WAV_READ(block_align, in.u16());
  WAV_READ(container_bits, in.u16());
  (void)byte_rate;  // derived from the other fields; nothing reads it
  if (channels == 0) return fail(WavError::ill_formed("file contains zero channels"));

  // Plain is a 16-byte chunk, Extended an 18-byte chunk with a zero extension size, and Extensible
  // a 40-byte chunk whose 22 extra bytes are read below.
  enum class Header { Plain, Extended, Extensible } header;
  // Until an extensible header says otherwise, every container bit holds sample value and the
  // sample type is the format tag itself.
  std::uint16_t valid_bits = container_bits;
  std::uint16_t sample_tag = format_tag;
  if (format_tag == FORMAT_PCM || format_tag == FORMAT_IEEE_FLOAT) {
    if (chunk_size == 16) {
      header = Header::Plain;
    } else if (chunk_size == 18) {
      WAV_READ(extra_size, in.u16());
      if (extra_size != 0) return fail(WavError::ill_formed("unexpected WAVEFORMATEX size"));
      header = Header::Extended;
    } else {
      return fail(WavError::ill_formed("unexpected fmt chunk size"));
    }
  } else if (format_tag == FORMAT_EXTENSIBLE) {
    // 16 fixed bytes, the 2-byte extension size and 22 extension bytes make 40.
    if (chunk_size != 40) return fail(WavError::ill_formed("unexpected fmt chunk size"));
    WAV_READ(extra_size, in.u16());
    if (extra_size != 22) return fail(WavError::ill_formed("unexpected WAVEFORMATEXTENSIBLE size"));
    WAV_READ(valid, in.u16());
    WAV_READ(channel_mask, in.u32());
    WAV_READ(guid, in.take(16));
    (void)channel_mask;  // speaker positions play no part in decoding
    // Bytes 2 to 15 must match the common tail; only then do the first two bytes give a format
    // tag.
    if (!std::equal(SUBFORMAT_GUID_TAIL.begin(), SUBFORMAT_GUID_TAIL.end(), guid.begin() + 2)) {
      return fail(WavError::unsupported());
    }
    // Little-endian like the other fields: bytes 0x01 0x00 give FORMAT_PCM.
    sample_tag = static_cast<std::uint16_t>(guid[0] | guid[1] << 8);
    if (sample_tag != FORMAT_PCM && sample_tag != FORMAT_IEEE_FLOAT) return fail(WavError::unsupported());
    valid_bits = valid;
    header = Header::Extensible;
  } else {
    return fail(WavError::unsupported());
  }

  // These checks apply to every header kind, after an extensible header may have narrowed
  // valid_bits. For example, 20 valid bits in 24-bit containers pass, while 24 valid bits in
  // 16-bit containers fail.
  if (container_bits == 0 || valid_bits == 0) return fail(WavError::ill_formed("bits per sample is 0"));
  if (container_bits % 8 != 0) return fail(WavError::ill_formed("bits per sample is not a multiple of 8"));
  if (valid_bits > container_bits) return fail(WavError::ill_formed("sample bits exceeds size of sample"));
  const bool is_float = sample_tag == FORMAT_IEEE_FLOAT;
  if (is_float) {
    // Float samples are only taken as whole 32-bit values, which decode_f32 copies directly.
    if (container_bits != 32 || valid_bits != 32) return fail(WavError::ill_formed("bits per sample is not 32"));
  } else {
    // A plain 16-byte header still allows 24- or 32-bit integers; only the 18-byte form is limited
    // to 8 or 16.
    if (header == Header::Extended && container_bits != 8 && container_bits != 16) {
      return fail(WavError::ill_formed("bits per sample is not 8 or 16"));
    }
    // load_int reads at most 4 bytes, so wider integer containers are refused.
    if (container_bits > 32) return fail(WavError::unsupported());
  }
  const std::uint32_t container_bytes = container_bits / 8u;
  // block_align must be exactly one frame: for stereo 16-bit audio, 2 × 2 = 4 bytes. The product
  // is taken in 32 bits, so it cannot overflow.
  if (block_align != static_cast<std::uint32_t>(channels) * container_bytes) {
    return fail(WavError::ill_formed("inconsistent fmt chunk"));
  }

  // bits_per_sample holds the valid bits, not the container width; the decoders use both.
  WavSpec layout;
  layout.channels = channels;
  layout.sample_rate = sample_rate;
  layout.bits_per_sample = valid_bits;
  layout.container_bytes = static_cast<std::uint16_t>(container_bytes);
  layout.sample_format = is_float ? SampleFormat::Float : SampleFormat::Int;
  return layout;
}

#undef WAV_READ

// Must run right after the failing system call, before anything else can change errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Reads the whole file. A regular file is presized from fstat, while pipes and zero-sized files
// start empty and grow by up to 16384 bytes per read. The Closer releases the descriptor on every
// return.
Result<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::uint8_t> bytes;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
  }
  std::size_t used = 0;
  while (true) {
    ssize_t n;
    if (used < bytes.size()) {
      n = ::read(fd, bytes.data() + used, bytes.size() - used);
      if (n > 0) used += static_cast<std::size_t>(n);
    } else {
      // The buffer is full (size unknown, or the file grew): read a little
      // more, which is also how the end of the file shows.
      std::array<std::uint8_t, 16384> more;
      n = ::read(fd, more.data(), more.size());
      if (n > 0) {
        bytes.insert(bytes.end(), more.begin(), more.begin() + n);
        used = bytes.size();
      }
    }
    // A zero-byte read is the end of the file, whichever branch issued it.
    if (n == 0) break;
    // An interrupted read is retried; any other error abandons the bytes read so far.
    if (n < 0 && errno != EINTR) return fail(last_error());
  }
  // Drops the unfilled tail when the file shrank after fstat.
  bytes.resize(used);
  return bytes;
}

// Samples are little-endian in the file; the loads below copy them as they are.
static_assert(std::endian::native == std::endian::little, "the sample loads assume a little-endian host");

// Returns the container's bytes as a signed value with the valid bits at the top and the unused
// low bits still present; decode_ints shifts them away.
template <std::size_t Bytes>
inline std::int32_t load_int(const std::uint8_t* p) {
  if constexpr (Bytes == 1) {
    // 0x00 gives -128, 0x80 gives 0 and 0xFF gives 127.
    return static_cast<std::int32_t>(p[0]) - 128;  // stored unsigned, centred on 128
  } else if constexpr (Bytes == 2) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else if constexpr (Bytes == 3) {
    // The three bytes go into the top of a 32-bit word, and an arithmetic shift right by 8
    // sign-extends them: FF FF 7F gives 0x7FFFFF00, then 8388607.
    const std::uint32_t u = static_cast<std::uint32_t>(p[0]) << 8 | static_cast<std::uint32_t>(p[1]) << 16 |
                            static_cast<std::uint32_t>(p[2]) << 24;
    return static_cast<std::int32_t>(u) >> 8;
  } else {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

// Converts n samples of Bytes-byte containers whose top `valid` bits hold
// the value. Fixed-size blocks let the compiler vectorise the inner loop
// without a cost model that allows remainder loops.
template <std::size_t Bytes, class Out, class Convert>
inline void decode_ints(const std::uint8_t* __restrict in, Out* __restrict out, std::size_t n, unsigned valid,
                        Convert convert) {
  constexpr std::size_t BLOCK = 16;
  // For 12 valid bits in a 2-byte container the shift is 4, which drops the four padding bits and
  // keeps the sign.
  const unsigned shift = Bytes * 8 - valid;
  std::size_t i = 0;
  // Handles full blocks of 16; the tail loop takes the last n % 16 samples, e.g. 3 of 35.
  for (; i + BLOCK <= n; i += BLOCK) {
    for (std::size_t j = 0; j < BLOCK; ++j) out[i + j] = convert(load_int<Bytes>(in + (i + j) * Bytes) >> shift);
  }
  for (; i < n; ++i) out[i] = convert(load_int<Bytes>(in + i * Bytes) >> shift);
}

template <class Out, class Convert>
void decode_ints(const std::uint8_t* in, Out* out, std::size_t n, const WavSpec& layout, Convert convert) {
  // After parse_fmt_chunk container_bytes is 1 to 4, so the default case covers exactly 4.
  switch (layout.container_bytes) {
    case 1: decode_ints<1>(in, out, n, layout.bits_per_sample, convert); break;
    case 2: decode_ints<2>(in, out, n, layout.bits_per_sample, convert); break;
    case 3: decode_ints<3>(in, out, n, layout.bits_per_sample, convert); break;
    default: decode_ints<4>(in, out, n, layout.bits_per_sample, convert); break;
  }
}

}  // namespace

// Only Io and FormatError carry text of their own; the return after the switch gives detail for a
// kind value outside the enumerators.
std::string WavError::message() const {
  switch (kind) {
    case WavErrorKind::Io: return detail;
    case WavErrorKind::UnexpectedEof: return "Failed to read enough bytes.";
    case WavErrorKind::FormatError: return "Ill-formed WAVE file: " + detail;
    case WavErrorKind::Unsupported: return "The wave format of the file is not supported.";
    case WavErrorKind::TooWide: return "The sample has more bits than the destination type.";
    case WavErrorKind::FormatMismatch: return "The sample format differs from the destination format.";
  }
  return detail;
}

Result<WavReader, WavError> WavReader::open(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  // An I/O failure keeps only the system error's message.
  if (!bytes) return fail(WavError::io(bytes.error().message()));
  return parse(std::move(*bytes));
}

// Takes ownership of the bytes. Chunks before "data" are walked in order: the first "fmt " chunk
// is parsed, and later ones and unknown chunks are skipped.
Result<WavReader, WavError> WavReader::parse(std::vector<std::uint8_t> bytes) {
  Cursor in(bytes);
  auto riff = in.tag();
  if (!riff) return fail(WavError::eof());
  if (*riff != "RIFF") return fail(WavError::ill_formed("no RIFF tag found"));
  if (!in.u32()) return fail(WavError::eof());  // RIFF size: the data chunk's own length is what counts
  auto wave = in.tag();
  if (!wave) return fail(WavError::eof());
  if (*wave != "WAVE") return fail(WavError::ill_formed("no WAVE tag found"));

  std::optional<WavSpec> layout;
  std::uint32_t data_size = 0;
  while (true) {
    auto id = in.tag();
    auto size = in.u32();
    // Running out of bytes before a "data" chunk, including after a skip past the end, is an
    // end-of-file error.
    if (!id || !size) return fail(WavError::eof());
    if (*id == "data") {
      // A data chunk ahead of any fmt chunk cannot be decoded, so it is refused rather than
      // skipped.
      if (!layout) return fail(WavError::ill_formed("missing fmt chunk"));
      data_size = *size;
      break;
    }
    if (*id == "fmt " && !layout) {
      auto parsed = parse_fmt_chunk(in, *size);
      if (!parsed) return fail(std::move(parsed.error()));
      layout = *parsed;
      // Accepted fmt chunks have even sizes and were read to their end.
      continue;
    }
    // Chunks are padded to an even length.
    in.skip(static_cast<std::uint64_t>(*size) + (*size & 1u));
  }

  // The RIFF size field counts everything after itself, so no RIFF file can
  // hold a data chunk reaching past 4 GiB from offset 8.
  const std::uint64_t before_data = in.position() - 8;
  // With the usual 44-byte header the cursor is at 44 and 36 bytes precede the data, so any
  // declared size above 0xFFFFFFFF minus 36 is refused.
  if (before_data + data_size > 0xFFFFFFFFull) return fail(WavError::ill_formed("invalid data chunk length"));
  // Only whole containers are required, not whole frames, so a stereo file may end with one
  // channel's sample.
  if (data_size % layout->container_bytes != 0) {
    return fail(WavError::ill_formed("data chunk length is not a multiple of sample size"));
  }

  WavReader reader;
  reader.layout_ = *layout;
  // Counts samples over all channels as declared, even when the file holds fewer.
  reader.declared_samples_ = data_size / layout->container_bytes;
  // An offset rather than a pointer, so it stays valid after the buffer is moved into the reader
  // below.
  reader.data_offset_ = in.position();
  // A truncated file keeps what is present, cut to whole containers: with 1000 bytes declared, 701
  // present and 2-byte samples, 700 bytes remain.
  const std::size_t present = std::min<std::size_t>(data_size, in.remaining());
  reader.data_size_ = present - present % layout->container_bytes;
  // Moved last, because the cursor views this buffer; the cursor is not used after this.
  reader.bytes_ = std::move(bytes);
  return reader;
}

std::vector<float> WavReader::decode_f32() const {
  const std::size_t n = static_cast<std::size_t>(complete_samples());
  const std::uint8_t* data = bytes_.data() + data_offset_;
  std::vector<float> out(n);
  if (layout_.sample_format == SampleFormat::Float) {
    // Float files have 4-byte containers, so the bytes are the floats. The guard avoids calling
    // memcpy with the data pointer of an empty vector.
    if (n) std::memcpy(out.data(), data, n * sizeof(float));
    return out;
  }
  // Every maximum is a power of two, so multiplying by its reciprocal is
  // exactly the division by it.
  const float scale = 1.0f / static_cast<float>(1ull << (layout_.bits_per_sample - 1));
  decode_ints(data, out.data(), n, layout_, [scale](std::int32_t v) { return static_cast<float>(v) * scale; });
  return out;
}

Result<std::vector<std::int16_t>, WavError> WavReader::decode_i16() const {
  // Float data is never converted to integers here.
  if (layout_.sample_format == SampleFormat::Float) return fail(WavError::format_mismatch());
  if (layout_.bits_per_sample > 16) return fail(WavError::too_wide());
  // Unlike decode_f32, this requires complete(); otherwise it fails as end of file.
  if (!complete()) return fail(WavError::eof());
  const std::size_t n = static_cast<std::size_t>(complete_samples());
  std::vector<std::int16_t> out(n);
  // Values are not rescaled: 12 valid bits give samples from -2048 to 2047, which the cast to
  // int16 keeps exactly.
  decode_ints(bytes_.data() + data_offset_, out.data(), n, layout_,
              [](std::int32_t v) { return static_cast<std::int16_t>(v); });
  return out;
}

}  // namespace orvella::wav
