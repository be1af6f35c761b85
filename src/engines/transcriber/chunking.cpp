#include "src/engines/transcriber/chunking.h"

#include <algorithm>
#include <cmath>

#include "common/sample_rate.h"

namespace orvella::transcriber {

std::vector<ChunkSpan> plan_chunks(double duration, double chunk_seconds) {
  std::vector<ChunkSpan> chunks;
  if (!(duration > chunk_seconds)) return chunks;
  double offset = 0.0;
  while (offset < duration) {
    double remaining = duration - offset;
    if (remaining < MIN_CHUNK_SECONDS) break;
    double length = std::min(remaining, chunk_seconds);
    chunks.push_back({offset, length});
    offset += length;
  }
  return chunks;
}

Result<std::vector<ChunkSpan>, EngineError> plan_chunks_at_silence(double duration, double chunk_seconds,
                                                                        const FindCut& find_cut) {
  std::vector<ChunkSpan> chunks;
  if (!(duration > chunk_seconds)) return chunks;
  // The search range in whole samples, so that its start is an exact number
  // of samples before the boundary.
  const double rate = SAMPLE_RATE;
  const double search = static_cast<double>(std::llround(SILENCE_SEARCH_SHARE * chunk_seconds * rate)) / rate;
  double offset = 0.0;
  while (offset < duration) {
    const double remaining = duration - offset;
    if (remaining < MIN_CHUNK_SECONDS) break;
    if (remaining <= chunk_seconds) {
      chunks.push_back({offset, remaining});
      break;
    }
    const SearchRange range{offset + chunk_seconds - search, offset + chunk_seconds};
    auto cut = find_cut(range);
    if (!cut) return fail(std::move(cut).error());
    // Never outside the range, so every chunk has a length and none exceeds the chunk length.
    const double at = std::clamp(*cut, range.from, range.to);
    chunks.push_back({offset, at - offset});
    offset = at;
  }
  return chunks;
}

std::size_t quietest_cut(std::span<const float> samples, std::uint32_t sample_rate) {
  const std::size_t block = std::max<std::size_t>(1, sample_rate / 100);
  const auto window_blocks = static_cast<std::size_t>(std::llround(QUIET_WINDOW_SECONDS * 100.0));
  const std::size_t blocks = samples.size() / block;
  if (blocks < window_blocks) return samples.size() / 2;

  // Energy of each 10 ms block; squares of 16-bit samples add up exactly in
  // double, so equally silent windows compare equal.
  std::vector<double> energy(blocks, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = b * block; i < (b + 1) * block; ++i)
      energy[b] += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
  }
  const std::size_t windows = blocks - window_blocks + 1;
  std::vector<double> window_energy(windows, 0.0);
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t b = w; b < w + window_blocks; ++b) window_energy[w] += energy[b];
  }
  const double least = *std::min_element(window_energy.begin(), window_energy.end());
  std::size_t last = windows - 1;
  while (window_energy[last] != least) --last;
  std::size_t first = last;
  while (first > 0 && window_energy[first - 1] == least) --first;
  // The stretch from the first window's start to the last window's end.
  const std::size_t begin = first * block;
  const std::size_t end = (last + window_blocks) * block;
  return (begin + end) / 2;
}

}  // namespace orvella::transcriber
