/*
 * Validates a Prometheus text exposition strictly and collects it into a PromScrape. Each line is
 * read once: HELP and TYPE comments fill the families map, and each sample line is parsed into a
 * name, labels and a value, then checked against a declared family and for repeats. After every
 * line has passed, each histogram's buckets are checked against its _count and _sum. The first
 * problem ends parsing with a message naming its line.
 */
#include "tests/support/prometheus_text.h"

#include <cmath>
#include <cstdlib>
#include <set>

namespace orvella::testing {
namespace {

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

bool valid_metric_name(std::string_view name) {
  if (name.empty() || !name_start(name[0])) return false;
  for (char c : name)
    if (!name_char(c)) return false;
  return true;
}

// Label names follow the rules for metric names but without ':', so "a:b" is a valid metric name
// but not a valid label name.
bool valid_label_name(std::string_view name) {
  return valid_metric_name(name) && name.find(':') == std::string_view::npos;
}

std::optional<double> parse_value(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  if (text.empty()) return std::nullopt;
  std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at 'x' and is rejected, while "1e3" parses to
  // 1000.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

// The family a sample name belongs to: histograms own _bucket, _sum and _count.
std::string family_of(const std::string& name, const std::map<std::string, PromFamily>& families) {
  // A declared name is its own family; otherwise a suffix is stripped and the base counts only
  // when it is a histogram or summary, so "req_count" belongs to "req" when req is a histogram but
  // to no family when req is a counter.
  if (families.contains(name)) return name;
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      if (auto it = families.find(base); it != families.end() && (it->second.type == "histogram" || it->second.type == "summary"))
        return base;
    }
  }
  return {};
}

std::string series_key(const PromSample& s) {
  std::string key = s.name;
  // labels is a map, so its pairs come sorted by name, and {b="1",a="2"} and {a="2",b="1"} give
  // the same key.
  for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
  return key;
}

}  // namespace

std::optional<double> PromScrape::value(std::string_view name, const std::map<std::string, std::string>& labels) const {
  for (const auto& s : samples)
    if (s.name == name && s.labels == labels) return s.value;
  return std::nullopt;
}

PromParse parse_prometheus_text(std::string_view text) {
  PromScrape scrape;
  std::set<std::string> seen;
  std::size_t line_number = 0;
  auto failure = [&](const std::string& why) { return PromParse{std::nullopt, "line " + std::to_string(line_number) + ": " + why}; };
  // A text that does not end in a line feed fails before any line is read.
  if (!text.empty() && text.back() != '\n') return PromParse{std::nullopt, "the text does not end with a line feed"};

  while (!text.empty()) {
    ++line_number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The check above guarantees a final '\n', so end is a real position here and
    // remove_prefix(end + 1) stays within the text.
    text.remove_prefix(end + 1);
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
        const bool type = line.starts_with("# TYPE ");
        std::string_view rest = line.substr(7);
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return failure("incomplete comment line");
        const std::string name(rest.substr(0, space));
        if (!valid_metric_name(name)) return failure("bad metric name '" + name + "'");
        const std::string value(rest.substr(space + 1));
        auto& family = scrape.families[name];
        if (type) {
          // A family may be typed only once; a HELP line alone leaves the type empty, so HELP
          // before TYPE is accepted.
          if (!family.type.empty()) return failure("second TYPE line for " + name);
          static const std::set<std::string> TYPES = {"counter", "gauge", "histogram", "summary", "untyped"};
          if (!TYPES.contains(value)) return failure("unknown type '" + value + "'");
          for (const auto& s : scrape.samples)
            if (family_of(s.name, scrape.families) == name) return failure("TYPE for " + name + " after its samples");
          family.type = value;
        } else {
          family.help = value;
        }
      }
      continue;
    }

    PromSample sample;
    std::size_t i = 0;
    while (i < line.size() && name_char(line[i])) ++i;
    sample.name = std::string(line.substr(0, i));
    if (!valid_metric_name(sample.name)) return failure("bad sample name");
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (true) {
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        const std::size_t start = i;
        while (i < line.size() && name_char(line[i])) ++i;
        const std::string label(line.substr(start, i - start));
        if (!valid_label_name(label)) return failure("bad label name '" + label + "'");
        // The label name must be followed directly by '=' and an opening quote, so le=0.5 without
        // quotes fails here.
        if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return failure("label without a quoted value");
        i += 2;
        std::string value;
        bool closed = false;
        while (i < line.size()) {
          const char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c == '\\') {
            if (i >= line.size()) return failure("dangling escape");
            const char e = line[i++];
            if (e == 'n') value.push_back('\n');
            else if (e == '\\' || e == '"') value.push_back(e);
            else return failure("bad escape");
          } else {
            value.push_back(c);
          }
        }
        if (!closed) return failure("unterminated label value");
        if (sample.labels.contains(label)) return failure("label " + label + " twice");
        sample.labels[label] = value;
        // A comma may also stand before the closing brace, so {a="1",} is accepted; anything else
        // after a value fails.
        if (i < line.size() && line[i] == ',') ++i;
        else if (i >= line.size() || line[i] != '}') return failure("expected ',' or '}'");
      }
    }
    if (i >= line.size() || line[i] != ' ') return failure("no value");
    std::string_view rest = line.substr(i + 1);
    // Only the text up to the next space is the value; a trailing timestamp is not checked. With
    // no space, find gives npos and substr takes the rest.
    const auto space = rest.find(' ');  // an optional timestamp may follow
    const auto value = parse_value(rest.substr(0, space));
    if (!value) return failure("bad value '" + std::string(rest) + "'");
    sample.value = *value;
    const auto family = family_of(sample.name, scrape.families);
    // Every sample needs a TYPE line for its family before it, so an undeclared "up 1" fails even
    // though "untyped" is an accepted type.
    if (family.empty() || scrape.families[family].type.empty())
      return failure("sample " + sample.name + " without a declared type");
    // The same name and label set written twice is an error, whatever the values.
    if (!seen.insert(series_key(sample)).second) return failure("series repeated: " + sample.name);
    scrape.samples.push_back(std::move(sample));
  }

  // Histograms: per label set (without le), buckets ascending by le and
  // non-decreasing, +Inf last, equal to _count.
  for (const auto& [name, family] : scrape.families) {
    if (family.type != "histogram") continue;
    // Keyed by the label set without le, so each histogram series is checked separately, with its
    // buckets in written order.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : scrape.samples) {
      if (s.name != name + "_bucket") continue;
      auto labels = s.labels;
      if (!labels.contains("le")) return PromParse{std::nullopt, name + "_bucket without le"};
      const auto le = parse_value(labels["le"]);
      if (!le) return PromParse{std::nullopt, name + "_bucket with a bad le"};
      labels.erase("le");
      buckets[labels].push_back({*le, s.value});
    }
    for (const auto& [labels, list] : buckets) {
      for (std::size_t k = 1; k < list.size(); ++k)
        if (list[k].first <= list[k - 1].first || list[k].second < list[k - 1].second)
          return PromParse{std::nullopt, name + ": buckets not cumulative in ascending le"};
      // The last bucket must have an infinite le, and its count must equal _count for the same
      // labels.
      if (list.empty() || !std::isinf(list.back().first)) return PromParse{std::nullopt, name + ": no +Inf bucket"};
      const auto count = scrape.value(name + "_count", labels);
      if (!count || *count != list.back().second) return PromParse{std::nullopt, name + ": _count differs from +Inf"};
      // Only the presence of _sum is checked, not its value.
      if (!scrape.value(name + "_sum", labels)) return PromParse{std::nullopt, name + ": no _sum"};
    }
  }
  return PromParse{std::move(scrape), {}};
}

}  // namespace orvella::testing
