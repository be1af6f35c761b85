#pragma once
// Turning arbitrary bytes (a child's standard error) into valid UTF-8.

#include <string>
#include <string_view>

namespace orvella::audio {

// Copies valid UTF-8 sequences as they are and replaces each maximal invalid
// subpart with U+FFFD, the usual "lossy" decoding.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace orvella::audio
