/*
 * Builds little-endian WAV images byte by byte. put16 and put32 write the integers. chunk() wraps
 * a payload with its id and length, and riff() wraps chunks in the RIFF and WAVE header with a
 * computed size. Fmt holds the format fields and yields the 16 common bytes, which fmt_plain,
 * fmt_extended and fmt_extensible each extend. pcm16, pcm24, pcm32 and f32 encode sample payloads.
 * Length fields, tags and sizes can be overridden so tests can build ill-formed files on purpose.
 * write_file and is_temp_name support tests that work on disk.
 */
#pragma once
// Builders for small hand-made WAV images, and a private scratch directory.
// Header-only so tests of several areas can include it.


#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace orvella::testing {

using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, as RIFF integers are little-endian.
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_text(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A chunk with the given payload; `declared` overrides the length field.
inline Bytes chunk(std::string_view id, const Bytes& payload, std::optional<std::uint32_t> declared = {}) {
  // No pad byte is added after an odd-sized payload; callers append it themselves when they need
  // one.
  Bytes b;
  put_text(b, id);
  // `declared` lets the length field disagree with the payload, for example 0xFFFFFFFF for a
  // streamed file.
  put32(b, declared.value_or(static_cast<std::uint32_t>(payload.size())));
  append(b, payload);
  return b;
}

// "RIFF" size "WAVE" followed by the chunks.
inline Bytes riff(std::initializer_list<Bytes> chunks, std::string_view riff_tag = "RIFF",
                  std::string_view wave_tag = "WAVE") {
  // The size counts everything from the WAVE tag on. For example, fmt_plain (24 bytes) plus a data
  // chunk of two 16-bit samples (12 bytes) gives 4 + 24 + 12 = 40.
  Bytes body;
  put_text(body, wave_tag);
  for (const auto& c : chunks) append(body, c);
  Bytes b;
  put_text(b, riff_tag);
  put32(b, static_cast<std::uint32_t>(body.size()));
  append(b, body);
  return b;
}

constexpr std::uint16_t TAG_PCM = 1;
constexpr std::uint16_t TAG_FLOAT = 3;
constexpr std::uint16_t TAG_EXTENSIBLE = 0xFFFE;

struct Fmt {
  std::uint16_t tag = TAG_PCM;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::optional<std::uint16_t> block_align;  // default: channels * bytes

  // Each with_ method returns a changed copy, so calls chain, as in
  // Fmt().with_tag(TAG_FLOAT).with_bits(32), and the original is left as it was.
  Fmt with_tag(std::uint16_t v) const { Fmt f = *this; f.tag = v; return f; }
  Fmt with_channels(std::uint16_t v) const { Fmt f = *this; f.channels = v; return f; }
  Fmt with_rate(std::uint32_t v) const { Fmt f = *this; f.rate = v; return f; }
  Fmt with_bits(std::uint16_t v) const { Fmt f = *this; f.bits = v; return f; }
  Fmt with_block_align(std::uint16_t v) const { Fmt f = *this; f.block_align = v; return f; }
  // The 16 common bytes of every fmt chunk.
  Bytes common() const {
    Bytes b;
    // By default the block align is channels times whole bytes per sample, rounding bits up. For
    // example, 2 channels of 12 bits gives 2 * 2 = 4.
    const std::uint16_t align = block_align.value_or(static_cast<std::uint16_t>(channels * ((bits + 7) / 8)));
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    // The byte rate is derived from the block align, for example 16000 * 2 = 32000 for the default
    // format.
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    return b;
  }
};

// The plain 16-byte header.
inline Bytes fmt_plain(const Fmt& f) { return chunk("fmt ", f.common()); }
// The 18-byte extended header.
inline Bytes fmt_extended(const Fmt& f, std::uint16_t extra_size = 0) {
  // The 16 common bytes followed by a 2-byte extra-size field, 18 bytes in all. Tests pass a
  // non-zero extra size to make the header inconsistent.
  Bytes b = f.common();
  put16(b, extra_size);
  return chunk("fmt ", b);
}
// The 40-byte extensible header; `f.tag` is ignored, `sub_tag` is the sub-format.
inline Bytes fmt_extensible(Fmt f, std::uint16_t valid_bits, std::uint16_t sub_tag = TAG_PCM,
                            std::uint16_t extra_size = 22) {
  // The payload is the 16 common bytes, then extra size, valid bits, channel mask and sub-format
  // tag (10 bytes), then a fixed 14-byte tail: 40 bytes.
  f.tag = TAG_EXTENSIBLE;
  Bytes b = f.common();
  put16(b, extra_size);
  put16(b, valid_bits);
  put32(b, 0x4);  // front centre
  put16(b, sub_tag);
  // The tail holds the sub-format bytes that follow the two tag bytes. wav_reader_test flips one
  // of them to build a sub-format the reader rejects.
  const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  b.insert(b.end(), tail, tail + 14);
  return chunk("fmt ", b);
}

inline Bytes pcm16(std::initializer_list<std::int16_t> samples) {
  Bytes b;
  // Negative samples are stored in two's complement, so -32768 becomes 00 80.
  for (auto s : samples) put16(b, static_cast<std::uint16_t>(s));
  return b;
}
inline Bytes pcm24(std::initializer_list<std::int32_t> samples) {
  Bytes b;
  for (auto s : samples) {
    // Only the low three bytes of each value are kept, so -8388608 is written as 00 00 80.
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(s) >> (8 * i)));
  }
  return b;
}
inline Bytes pcm32(std::initializer_list<std::int32_t> samples) {
  Bytes b;
  for (auto s : samples) put32(b, static_cast<std::uint32_t>(s));
  return b;
}
inline Bytes f32(std::initializer_list<float> samples) {
  Bytes b;
  for (float s : samples) {
    std::uint32_t u;
    // memcpy copies the float's bit pattern unchanged, NaN included.
    std::memcpy(&u, &s, 4);
    put32(b, u);
  }
  return b;
}

// A 16 kHz mono 16-bit WAV of the given samples.
inline Bytes wav16(std::initializer_list<std::int16_t> samples) {
  // Default Fmt: PCM tag, one channel, 16000 Hz, 16 bits.
  return riff({fmt_plain({}), chunk("data", pcm16(samples))});
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  // Binary mode keeps the bytes unaltered, and trunc replaces whatever the file held before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True when `name` is ".tmp", six ASCII letters or digits, then `suffix`.
inline bool is_temp_name(std::string_view name, std::string_view suffix) {
  // The name must be 4 bytes for ".tmp", 6 for the random part, plus the suffix. For example,
  // ".tmpAb12cD.wav" is 14 bytes for ".wav". An empty suffix always passes ends_with.
  if (name.size() != 10 + suffix.size() || !name.starts_with(".tmp") || !name.ends_with(suffix)) return false;
  // Checks the six characters right after ".tmp" against explicit ASCII ranges.
  for (char c : name.substr(4, 6)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}


}  // namespace orvella::testing
