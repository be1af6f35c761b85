/*
 * A looser reader than parse_log_line: it splits on spaces instead of fixed columns, accepts any
 * target made of letters, digits, '_' and ':', and drops lines that do not parse or whose target
 * lacks the prefix. log_messages then keeps only exact target matches.
 */
#include "tests/support/log_lines.h"

#include "tests/support/request_id_field.h"

namespace orvella::testing {
namespace {

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// "<time> <LEVEL> [spans}: ]<target>: <message>"; false for anything else
// (console lines, continuation text).
bool parse(std::string_view line, LogLine& out) {
  const auto time_end = line.find(' ');
  if (time_end == std::string_view::npos) return false;
  const auto level_start = line.find_first_not_of(' ', time_end);
  if (level_start == std::string_view::npos) return false;
  const auto level_end = line.find(' ', level_start);
  if (level_end == std::string_view::npos) return false;
  auto rest = line.substr(level_end + 1);
  // Open spans come first and end in "}: ".
  if (const auto spans_end = rest.find("}: "); spans_end != std::string_view::npos) {
    // The spans are skipped only when no ": " comes before the "}: ", so a message that contains
    // "}: " after the target does not cut the target off.
    const auto first_separator = rest.find(": ");
    if (first_separator > spans_end) rest.remove_prefix(spans_end + 3);
  }
  const auto target_end = rest.find(": ");
  if (target_end == 0 || target_end == std::string_view::npos) return false;
  for (char c : rest.substr(0, target_end)) {
    if (!is_target_char(c)) return false;
  }
  out.level = std::string(line.substr(level_start, level_end - level_start));
  out.target = std::string(rest.substr(0, target_end));
  out.message = std::string(strip_request_id(rest.substr(target_end + 2), &out.request_id));
  return true;
}

}  // namespace

std::vector<LogLine> log_lines(std::string_view text, std::string_view target_prefix) {
  std::vector<LogLine> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    // The last line may lack a newline; removing the whole rest then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    LogLine parsed;
    // rfind from position 0 matches only at the start, so this is a prefix test: "orvella" passes
    // "orvella::server" and "orvella" itself.
    if (parse(line, parsed) && parsed.target.rfind(target_prefix, 0) == 0) lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<std::string> log_messages(std::string_view text, std::string_view target) {
  std::vector<std::string> messages;
  for (auto& line : log_lines(text, target)) {
    // Passing the full target to log_lines narrows the lines by prefix before this exact
    // comparison.
    if (line.target == target) messages.push_back(std::move(line.message));
  }
  return messages;
}

}  // namespace orvella::testing
