#include "src/engines/audio/child_error_line.h"

#include <cctype>

#include <fmt/format.h>

namespace orvella::audio {
namespace {

constexpr std::string_view SEPARATOR = " | ";
constexpr std::string_view CUT = "...";
constexpr std::size_t MAX_LINES = 3;

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Drops " @ 0x<hex>" (FFmpeg's context addresses) wherever it occurs.
std::string without_addresses(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    if (line.compare(i, 5, " @ 0x") == 0 && i + 5 < line.size() && is_hex(line[i + 5])) {
      i += 5;
      while (i < line.size() && is_hex(line[i])) ++i;
      continue;
    }
    out.push_back(line[i++]);
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Printable ASCII stays; everything else, and the escape character itself,
// becomes \xNN.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\')
      out.push_back(c);
    else
      out += fmt::format("\\x{:02x}", byte);
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Cuts at most `max_bytes`, never inside an escape.
std::string bounded(std::string line, std::size_t max_bytes) {
  if (line.size() <= max_bytes) return line;
  std::size_t keep = max_bytes > CUT.size() ? max_bytes - CUT.size() : 0;
  // An escape is 4 bytes starting with a backslash; back off if one is split.
  for (std::size_t back = 1; back < 4 && back <= keep; ++back) {
    if (line[keep - back] == '\\') {
      keep -= back;
      break;
    }
  }
  line.resize(keep);
  line += CUT;
  return line.size() <= max_bytes ? line : line.substr(0, max_bytes);
}

}  // namespace

std::string child_error_line(std::string_view standard_error, const PathNames& paths, std::size_t max_bytes) {
  // Lines end at \n or \r (progress lines); walk them from the end.
  std::vector<std::string> kept;
  std::size_t end = standard_error.size();
  while (end > 0 && kept.size() < MAX_LINES) {
    std::size_t start = end;
    while (start > 0 && standard_error[start - 1] != '\n' && standard_error[start - 1] != '\r') --start;
    std::string line(standard_error.substr(start, end - start));
    end = start > 0 ? start - 1 : 0;
    for (const auto& [path, name] : paths) line = replace_all(std::move(line), path, name);
    line = trimmed(escaped(without_addresses(line)));
    if (line.empty()) continue;
    bool repeated = false;
    for (const auto& other : kept) repeated = repeated || other == line;
    if (!repeated) kept.push_back(std::move(line));
  }
  std::string joined;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (!joined.empty()) joined += SEPARATOR;
    joined += *it;
  }
  // The last line is the conclusion: when everything does not fit, keep it whole if it can be.
  if (joined.size() > max_bytes && !kept.empty() && kept.front().size() <= max_bytes) joined = kept.front();
  return bounded(std::move(joined), max_bytes);
}

}  // namespace orvella::audio
