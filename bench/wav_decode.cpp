// Decoding a 240-second, 16 kHz, 16-bit mono WAV (one transcription chunk)
// into float samples. Throughput is counted in bytes of WAV data.
//
//   build-*/bench/bench_wav_decode --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "common/temp_file.h"
#include "common/sample_rate.h"
#include "common/wav_reader.h"
#include "src/engines/audio/wav.h"

namespace {

// SAMPLES is 240 seconds of mono samples at RATE, and each sample takes two bytes in the image.
constexpr std::uint32_t RATE = orvella::SAMPLE_RATE;
constexpr std::uint32_t SAMPLES = 240 * RATE;

// put16 and put32 write little-endian: put32 emits its low 16 bits first, so 0x00010002 becomes
// bytes 02 00 01 00.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

const std::vector<std::uint8_t>& chunk_image() {
  // Built on the first call and shared by both benchmarks, so synthesising the image happens
  // outside every timed loop.
  static const std::vector<std::uint8_t> image = [] {
    std::vector<std::uint8_t> b;
    const std::uint32_t data = SAMPLES * 2;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts everything after its own eight bytes: "WAVE" (4), the fmt chunk (8 +
    // 16) and the data header (8) make 36, plus the samples.
    put32(b, 36 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, 1);
    put16(b, 1);
    put32(b, RATE);
    put32(b, RATE * 2);
    put16(b, 2);
    put16(b, 16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, data);
    for (std::uint32_t i = 0; i < SAMPLES; ++i) {
      // Converting to int16_t first means negative values keep their two's-complement bits in the
      // uint16_t.
      put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(20000.0 * std::sin(i * 0.0575))));
    }
    return b;
  }();
  return image;
}

// Decoding only: the file image is already in memory and parsed.
void BM_DecodeF32(benchmark::State& state) {
  // Parsed once before the loop, so only decode_f32 is timed.
  auto reader = orvella::wav::WavReader::parse(chunk_image());
  if (!reader) {
    state.SkipWithError("parse failed");
    return;
  }
  for (auto _ : state) {
    auto samples = reader->decode_f32();
    benchmark::DoNotOptimize(samples.data());
  }
  // Only the sample bytes are counted, not the 44-byte header.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * SAMPLES * 2);
}
BENCHMARK(BM_DecodeF32)->Unit(benchmark::kMillisecond);

// What the recognizer's path does per chunk: read the file (from the page
// cache), parse, decode.
void BM_ReadWavF32File(benchmark::State& state) {
  auto file = orvella::TempFile::create(".wav");
  if (!file) {
    state.SkipWithError("cannot create a temporary file");
    return;
  }
  {
    // The inner scope closes the stream, so the whole image is in the file before the first read.
    std::ofstream out(file->path(), std::ios::binary);
    const auto& image = chunk_image();
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  for (auto _ : state) {
    auto samples = orvella::audio::read_wav_f32(file->path());
    // A failed or short decode ends the run with an error instead of reporting a time.
    if (!samples || samples->size() != SAMPLES) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(samples->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * SAMPLES * 2);
}
BENCHMARK(BM_ReadWavF32File)->Unit(benchmark::kMillisecond);

}  // namespace
