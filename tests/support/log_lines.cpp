#include "tests/support/log_lines.h"

#include <regex>
#include <sstream>

namespace orvella::testing {

std::vector<LogLine> log_lines(std::string_view text, std::string_view target_prefix) {
  // Time, level right-aligned in five characters, optional spans ending in
  // "}: ", then the target: a module path without spaces.
  static const std::regex line_format(R"(^\S+ +([A-Z]+) (?:.*?\}: )?([A-Za-z_][\w:]*): (.*)$)");
  std::vector<LogLine> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, line_format)) continue;
    if (match[2].str().rfind(target_prefix, 0) != 0) continue;
    lines.push_back({match[1].str(), match[2].str(), match[3].str()});
  }
  return lines;
}

std::vector<std::string> log_messages(std::string_view text, std::string_view target) {
  std::vector<std::string> messages;
  for (auto& line : log_lines(text, target)) {
    if (line.target == target) messages.push_back(std::move(line.message));
  }
  return messages;
}

}  // namespace orvella::testing
