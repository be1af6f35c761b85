/*
 * Parses one uncoloured server log line by fixed columns: a 27-character time, a space, a
 * five-column level, a space, then zero or more span prefixes each ending in "}: ", the target
 * path and the text, whose request_id field strip_request_id moves into its own member.
 * split_lines and mask_latency prepare captured output for comparison.
 */
#include "tests/support/log_line.h"

#include <cctype>

#include "tests/support/request_id_field.h"

namespace orvella::testing {
namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// YYYY-MM-DDTHH:MM:SS.ffffffZ
bool is_time(std::string_view t) {
  return t.size() == 27 && digits(t.substr(0, 4)) && t[4] == '-' && digits(t.substr(5, 2)) && t[7] == '-' &&
         digits(t.substr(8, 2)) && t[10] == 'T' && digits(t.substr(11, 2)) && t[13] == ':' &&
         digits(t.substr(14, 2)) && t[16] == ':' && digits(t.substr(17, 2)) && t[19] == '.' &&
         digits(t.substr(20, 6)) && t[26] == 'Z';
}

// orvella, orvella::server, ort, ...
std::size_t identifier_path_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // Only lower-case letters, digits and '_' count, and "::" counts only after at least one
    // character, so "Orvella" or a leading "::" gives 0 and the line is rejected.
    if (std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_') {
      ++i;
    } else if (s.substr(i, 2) == "::" && i > 0) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

std::optional<ParsedLogLine> parse_log_line(std::string_view line) {
  // Time (27), space, level (5) and space end at index 33, so a length of 35 leaves at least one
  // character for the target.
  if (line.size() < 35 || !is_time(line.substr(0, 27)) || line[27] != ' ' || line[33] != ' ') return std::nullopt;
  ParsedLogLine out;
  out.time = line.substr(0, 27);
  out.level = line.substr(28, 5);
  if (out.level != "TRACE" && out.level != "DEBUG" && out.level != " INFO" && out.level != " WARN" &&
      out.level != "ERROR")
    return std::nullopt;
  std::string_view rest = line.substr(34);
  // Spans: name{fields}: ...
  while (true) {
    std::size_t name = identifier_path_length(rest);
    if (name == 0) return std::nullopt;
    // A name followed by '{' is a span: everything up to the next "}: " is kept, joined to earlier
    // spans with ": ", and the loop then reads the next name.
    if (name < rest.size() && rest[name] == '{') {
      auto close = rest.find("}: ", name);
      if (close == std::string_view::npos) return std::nullopt;
      if (!out.span.empty()) out.span += ": ";
      out.span += rest.substr(0, close + 1);
      rest.remove_prefix(close + 3);
      continue;
    }
    if (rest.substr(name, 2) != ": ") return std::nullopt;
    out.target = rest.substr(0, name);
    out.text = strip_request_id(rest.substr(name + 2), &out.request_id);
    return out;
  }
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // A trailing newline ends the loop with the text empty, so "a\nb\n" gives two lines, not
    // three, while "\n\n" gives two empty lines.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string mask_latency(std::string text) {
  const std::string key = "latency=";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    std::size_t start = at + key.size();
    std::size_t end = start;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    // Only digits followed by " ms" are masked: "latency=12 ms" becomes "latency=N ms", while
    // "latency=5s" stays as it is.
    if (end > start && text.compare(end, 3, " ms") == 0) text.replace(start, end - start, "N");
  }
  return text;
}

}  // namespace orvella::testing
