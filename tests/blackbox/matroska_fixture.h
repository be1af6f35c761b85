#pragma once
// Matroska files of raw PCM cut into one-byte packets, written directly (a
// few lines of EBML): FFmpeg's own muxer would never cut them so small. With
// 16-bit samples every packet is an error that the decoder reports; with
// 8-bit samples every packet decodes, one sample at a time, slowly.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace orvella::testing {

namespace ebml {

inline void put_id(std::string& out, std::uint32_t id) {
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0) out.push_back(static_cast<char>((id >> shift) & 0xFF));
}

// Sizes in the 8-byte form, which holds any length.
inline void put_size(std::string& out, std::uint64_t size) {
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
}

inline std::string element(std::uint32_t id, std::string_view body) {
  std::string out;
  put_id(out, id);
  put_size(out, body.size());
  out.append(body);
  return out;
}

inline std::string uint_element(std::uint32_t id, std::uint64_t value) {
  std::string body;
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((value >> shift) & 0xFF));
  return element(id, body);
}

inline std::string float_element(std::uint32_t id, double value) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  return uint_element(id, bits);
}

}  // namespace ebml

// `packets` one-byte packets of mono PCM at `rate` Hz, `bits` per sample
// (8: unsigned, 16: signed little-endian), whose header claims
// `claimed_seconds` (0: the packets' own length).
inline void write_one_byte_packet_matroska(const std::filesystem::path& path, std::uint64_t packets, int bits,
                                           std::uint32_t rate = 16000, double claimed_seconds = 0.0) {
  using namespace ebml;
  std::string header = element(0x1A45DFA3, uint_element(0x4286, 1) + uint_element(0x42F7, 1) +
                                               uint_element(0x42F2, 4) + uint_element(0x42F3, 8) +
                                               element(0x4282, "matroska") + uint_element(0x4287, 4) +
                                               uint_element(0x4285, 2));
  // One tick per packet: 1/rate s when a byte is a sample.
  const std::uint64_t tick_ns = 1'000'000'000ull / rate;
  // Its duration, in ticks, is stated: one tick per packet unless a length is claimed.
  const double ticks = claimed_seconds > 0.0 ? claimed_seconds * rate : static_cast<double>(packets);
  const std::string info = element(0x1549A966, uint_element(0x2AD7B1, tick_ns) + float_element(0x4489, ticks) +
                                                   element(0x4D80, "test") + element(0x5741, "test"));
  const std::string audio = element(0xE1, float_element(0xB5, rate) + uint_element(0x9F, 1) + uint_element(0x6264, bits));
  const std::string track = element(0xAE, uint_element(0xD7, 1) + uint_element(0x73C5, 1) + uint_element(0x83, 2) +
                                              element(0x86, "A_PCM/INT/LIT") + audio);
  const std::string tracks = element(0x1654AE6B, track);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << header;
  // The segment's size is unknown (all ones), as a live stream writes it.
  out << "\x18\x53\x80\x67" << std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  out << info << tracks;
  constexpr std::uint64_t PER_CLUSTER = 30000;  // relative times fit in 16 bits
  std::string cluster;
  for (std::uint64_t first = 0; first < packets; first += PER_CLUSTER) {
    const std::uint64_t count = std::min(PER_CLUSTER, packets - first);
    cluster.clear();
    cluster += uint_element(0xE7, first);
    for (std::uint64_t i = 0; i < count; ++i) {
      // SimpleBlock: track 1, relative time, keyframe, one byte of sample.
      const char block[7] = {'\xA3', '\x85', '\x81', static_cast<char>((i >> 8) & 0xFF), static_cast<char>(i & 0xFF),
                             '\x80', static_cast<char>(0x80 + (i % 7))};
      cluster.append(block, sizeof block);
    }
    out << element(0x1F43B675, cluster);
  }
}

}  // namespace orvella::testing
