#pragma once
// Structured, line-oriented logging to standard output.
//
// One event is one line:
//   2025-03-01T09:15:42.123456Z  INFO request{method=GET uri=/ version=HTTP/1.1}: orvella::server: message key=value
// Time in UTC with microseconds, level right-aligned in five characters,
// the open span (if any and if enabled), the target, the message, then fields.
// Control characters in messages and field values are escaped so an event can
// never spill onto a second line.
//
// The filter comes from ORVELLA_LOG: comma-separated directives, each either a
// level ("debug") or "target=level" ("orvella::handlers=debug"). A target
// directive applies to the target and everything below it ("a::b" covers
// "a::b::c"); the longest matching one wins. Unset or unparsable values give
// the default "info,ort=warn". Colours are on unless NO_COLOR is non-empty.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvella::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// Target of the ONNX Runtime layer's own messages.
inline constexpr std::string_view ORT_TARGET = "ort";
inline constexpr std::string_view DEFAULT_FILTER = "info,ort=warn";
inline constexpr const char* FILTER_VARIABLE = "ORVELLA_LOG";

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

// A parsed set of filter directives.
class Filter {
 public:
  // nullopt when the text is not a valid directive list.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: the default level
    Level level;
  };
  std::vector<Directive> directives_;
};

// A named context with fields (the request span). Events logged with a span
// are prefixed by it when DEBUG is enabled for the span's target, and end with
// the field request_id=<id> whenever the span has an id, whatever the level:
// every line a request causes can be found by its id.
struct Span {
  std::string name;
  Fields fields;
  std::string target;
  std::string request_id;
};

// Installs the process-wide logger from the environment (ORVELLA_LOG, NO_COLOR).
void init();
// Installs the logger with an explicit filter and colour choice (tests).
void init(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields = {},
          const Span* span = nullptr);

// Pure formatting of one line (without the trailing newline); used by emit.
std::string format_line(std::chrono::system_clock::time_point time, Level level, const Span* span,
                        std::string_view target, std::string_view message, const Fields& fields,
                        bool colour);

// Escapes control characters (\n, \r, \t, others as \x1b) so the text stays on one line.
std::string escape_control(std::string_view text);

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(format, std::forward<Args>(args)...));
}
// The same inside a span (handlers log within the request span).
template <class... Args>
void write_in(const Span* span, Level level, std::string_view target, fmt::format_string<Args...> format,
              Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(format, std::forward<Args>(args)...), {}, span);
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Trace, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace orvella::log
