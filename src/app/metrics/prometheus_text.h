#pragma once
// Writing Prometheus' text exposition format (version 0.0.4): a "# HELP"
// and a "# TYPE" line per metric family, then one "name{labels} value" line
// per sample.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvella::metrics {

inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Label values escaped as the format wants: backslash, double quote, line feed.
std::string escape_label_value(std::string_view value);

// A number as the format writes it: integers without a fraction, other values
// in the shortest form that reads back the same, "+Inf", "-Inf", "NaN".
std::string number_text(double value);

class TextWriter {
 public:
  // type: "counter", "gauge" or "histogram".
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, const Labels& labels, double value);
  void sample(std::string_view name, const Labels& labels, std::uint64_t value);

  const std::string& text() const { return out_; }

 private:
  void labels(const Labels& labels);
  std::string out_;
};

}  // namespace orvella::metrics
