/*
 * Turns metric families and samples into Prometheus text lines, appending them all to one growing
 * string that text() returns. Each sample line is a name, optional braced labels and a number.
 * family() must be called before its samples so that the HELP and TYPE lines come before them.
 */
#include "src/app/metrics/prometheus_text.h"

#include <cmath>

#include <fmt/format.h>

namespace orvella::metrics {

std::string escape_label_value(std::string_view value) {
  std::string out;
  // Reserves the unescaped size, since escaping only makes the text longer.
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 in magnitude print with no fraction, so 2.0 gives "2", and the bound
  // keeps the cast within long long's range. 2.5 falls through to fmt's shortest round-trip form,
  // "2.5".
  if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{}", static_cast<long long>(value));
  return fmt::format("{}", value);
}

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void TextWriter::labels(const Labels& labels) {
  // With no labels there are no braces at all, so the line is just a name and a value.
  if (labels.empty()) return;
  out_.push_back('{');
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out_.push_back(',');
    out_ += labels[i].first;
    out_ += "=\"";
    out_ += escape_label_value(labels[i].second);
    out_.push_back('"');
  }
  out_.push_back('}');
}

void TextWriter::sample(std::string_view name, const Labels& l, double value) {
  out_ += name;
  labels(l);
  out_.push_back(' ');
  out_ += number_text(value);
  out_.push_back('\n');
}

void TextWriter::sample(std::string_view name, const Labels& l, std::uint64_t value) {
  out_ += name;
  labels(l);
  out_.push_back(' ');
  // Counts print as exact integers, avoiding the loss a double would have above 2^53.
  out_ += std::to_string(value);
  out_.push_back('\n');
}

}  // namespace orvella::metrics
