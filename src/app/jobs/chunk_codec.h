#pragma once
// A finished chunk as kept by the job store, and back: the text, the place in
// the recording and the segments with their words. Numbers are written in
// their shortest round-trip form, so a chunk read back gives the very doubles
// that were recognised and a resumed job answers byte for byte as an
// uninterrupted one.

#include <optional>
#include <string>

#include "src/engines/transcriber/chunk_observer.h"

namespace orvella::jobs {

std::string encode_chunk(const transcriber::ChunkReport& report);
// nullopt when the text is not a chunk written by encode_chunk.
std::optional<transcriber::ChunkReport> decode_chunk(const std::string& text);

}  // namespace orvella::jobs
