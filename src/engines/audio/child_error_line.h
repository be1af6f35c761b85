#pragma once
// One short line for a client and the log out of what a child wrote to its
// standard error.
//
// That text is outside input: FFmpeg quotes the uploads it reads, and a
// crafted file can make it print without end. The line is built from the
// last informative lines only, with heap addresses (" @ 0x55d0c4a2f8c0")
// left out, the given paths replaced by short names, and every byte outside
// printable ASCII (and the backslash) written as \xNN, so nothing the upload
// holds reaches a reader unescaped.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvella::audio {

inline constexpr std::size_t CHILD_ERROR_LINE_BYTES = 300;

// Substitutions applied before anything else, e.g. {"/tmp/.tmpAb12Cd.mp3", "input"}.
using PathNames = std::vector<std::pair<std::string, std::string>>;

// The last non-empty lines of `standard_error` (later lines first kept),
// joined with " | ", at most `max_bytes` long ("..." marks a cut). Empty
// when there is nothing to say.
std::string child_error_line(std::string_view standard_error, const PathNames& paths = {},
                             std::size_t max_bytes = CHILD_ERROR_LINE_BYTES);

}  // namespace orvella::audio
