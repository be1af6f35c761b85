#pragma once
// An independent reader of Prometheus' text exposition format (0.0.4) for
// the tests of GET /metrics. It checks what a scraper relies on: every
// sample belongs to a family declared by "# TYPE" before it, names and
// label names are well-formed, label values are properly quoted and
// escaped, values are numbers, no series appears twice, and each histogram's
// buckets are cumulative, end with le="+Inf" and agree with its _count.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::testing {

struct PromSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0.0;
};

struct PromFamily {
  std::string type;  // counter, gauge, histogram, summary, untyped
  std::string help;
};

struct PromScrape {
  std::map<std::string, PromFamily> families;
  std::vector<PromSample> samples;

  // The sample with this name and exactly these labels, if present.
  std::optional<double> value(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
  // The sample's value, or 0 when absent (a counter that has not moved yet).
  double count(std::string_view name, const std::map<std::string, std::string>& labels = {}) const {
    return value(name, labels).value_or(0.0);
  }
};

struct PromParse {
  std::optional<PromScrape> scrape;
  std::string error;  // why not, with the line number
};

PromParse parse_prometheus_text(std::string_view text);

}  // namespace orvella::testing
