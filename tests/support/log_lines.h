#pragma once
// Reading the server's log output in black-box tests. A line reads
// "<time> <LEVEL> [spans: ]<target>: <message>[ key=value...]".

#include <string>
#include <string_view>
#include <vector>

namespace orvella::testing {

struct LogLine {
  std::string level;    // "INFO", "WARN", ...
  std::string target;   // "orvella::diarizer::engine"
  std::string message;  // everything after "<target>: ", without the request_id field
  std::string request_id;  // the request that caused the line, "" for none
};

// Every line of `text` whose target starts with `target_prefix`, in order.
std::vector<LogLine> log_lines(std::string_view text, std::string_view target_prefix = "orvella");

// The messages of the lines with exactly this target.
std::vector<std::string> log_messages(std::string_view text, std::string_view target);

}  // namespace orvella::testing
