#pragma once
// Reads the server's log lines in tests (without colours, NO_COLOR=1):
//
//   2025-03-01T09:15:42.123456Z DEBUG request{method=GET uri=/ version=HTTP/1.1}: orvella::server: message k=v
//
// time, level (five columns), the span prefix (empty when none), the target,
// and the rest (message and fields), without the request_id=<id> field that
// ends every line a request causes: that is kept apart.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::testing {

// Not LogLine: tests/support/log_lines.h has a LogLine of its own, and one
// test executable links both.
struct ParsedLogLine {
  std::string time;    // 2025-03-01T09:15:42.123456Z
  std::string level;   // "TRACE", "DEBUG", " INFO", " WARN" or "ERROR"
  std::string span;    // e.g. "request{method=GET uri=/ version=HTTP/1.1}", or ""
  std::string target;  // e.g. "orvella::server"
  std::string text;    // message and fields
  std::string request_id;  // "" for lines no request caused
};


// nullopt when the line does not have the format above.
std::optional<ParsedLogLine> parse_log_line(std::string_view line);

// The lines of a text, without their line breaks.
std::vector<std::string> split_lines(std::string_view text);

// The text with every "latency=<digits> ms" written "latency=N ms".
std::string mask_latency(std::string text);

}  // namespace orvella::testing
