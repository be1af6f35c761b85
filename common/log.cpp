/*
 * Implements the logger declared in log.h: Filter parses directives and decides levels,
 * format_line composes each line, and init publishes an Installed record holding the filter, the
 * colour flag and an spdlog logger on standard output. enabled and emit read that record through
 * an atomic pointer without locking. emit filters the event, builds the whole line itself and
 * hands it to spdlog to write and flush. Until init runs, enabled returns false and emit drops
 * every event.
 */
#include "common/log.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/text.h"

namespace orvella::log {
namespace {

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view RESET = "\x1b[0m";

// Names match case-insensitively; an unknown word gives nullopt, which makes Filter::parse reject
// the whole directive list.
std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> LEVELS[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  for (const auto& [word, level] : LEVELS)
    if (text::equals_ignoring_case(name, word)) return level;
  return std::nullopt;
}

constexpr auto trim = text::trim_spaces_and_tabs;

// A directive covers the target itself and anything below it on a "::" boundary: "a::b" matches
// "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Each text is five characters wide so the columns line up; a value outside the named cases also
// prints as OFF.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "  OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

// The process-wide logger: spdlog does the locking, writing and flushing; the
// line itself is composed by format_line, so spdlog's pattern is just "%v".
struct Installed {
  Filter filter;
  bool colour = false;
  std::shared_ptr<spdlog::logger> logger;
};

// Every request checks the filter several times, so reading the installed
// logger must not take a lock: the current one is published through an atomic
// pointer. Replaced loggers are kept alive (init runs once per process, a few
// times in tests) so a concurrent reader never sees a freed one.
std::mutex install_mutex;
std::vector<std::unique_ptr<const Installed>> all_installed;  // guarded by install_mutex
std::atomic<const Installed*> installed{nullptr};

const Installed* current() { return installed.load(std::memory_order_acquire); }

}  // namespace

// Empty items between commas are skipped, so "info,,ort=warn" parses. A bad level or an empty
// target in any item rejects the whole text, and text with no items gives nullopt.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.directives_.push_back({"", *level});
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Without a bare level directive, targets no directive names log ERROR only.
  Level threshold = Level::Error;
  // best is the length of the longest matching target directive so far, and ties go to the later
  // one. While it is 0, bare levels set the threshold and the last of them wins. Example:
  // "debug,a=warn" gives WARN for "a::b" and DEBUG for "c".
  size_t best = 0;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (best == 0) threshold = d.level;
    } else if (target_matches(d.target, target) && d.target.size() >= best) {
      best = d.target.size();
      threshold = d.level;
    }
  }
  // Off is never enabled, even when the threshold is Trace.
  return level != Level::Off && level >= threshold;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Bytes from 0x80 up pass through unchanged, so UTF-8 text keeps its characters; DEL is escaped
  // along with the other controls.
  for (unsigned char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, const Span* span,
                        std::string_view target, std::string_view message, const Fields& fields,
                        bool colour) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long frac = static_cast<long>(micros % 1000000);
  // Division truncates toward zero, so times before the epoch need a borrow: micros -1 gives secs
  // 0 and frac -1, which become secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  // gmtime_r fills the local tm rather than shared static storage, so concurrent emits do not
  // overwrite each other's fields.
  gmtime_r(&secs, &tm);

  std::string line;
  line.reserve(96 + message.size());
  auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  if (colour) line.append(DIM).append(stamp).append(RESET);
  else line.append(stamp);
  line.push_back(' ');
  if (colour) line.append(level_colour(level)).append(level_text(level)).append(RESET);
  else line.append(level_text(level));
  line.push_back(' ');

  if (span) {
    if (colour) line.append(BOLD).append(span->name).append(RESET);
    else line.append(span->name);
    if (!span->fields.empty()) {
      line.push_back('{');
      for (size_t i = 0; i < span->fields.size(); ++i) {
        if (i) line.push_back(' ');
        line.append(span->fields[i].key).push_back('=');
        line.append(escape_control(span->fields[i].value));
      }
      line.push_back('}');
    }
    line.append(": ");
  }

  // Only the message and the field values are escaped; span names, field keys and the target are
  // written as given.
  if (colour) line.append(DIM).append(target).append(":").append(RESET).append(" ");
  else line.append(target).append(": ");
  line.append(escape_control(message));
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key).push_back('=');
    line.append(escape_control(f.value));
  }
  return line;
}

void init(Filter filter, bool colour) {
  auto next = std::make_unique<Installed>();
  next->filter = std::move(filter);
  next->colour = colour;
  // spdlog's level is trace and its pattern bare, so every line it receives is written exactly as
  // format_line built it; all filtering happens in Filter.
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  next->logger = std::make_shared<spdlog::logger>("orvella", std::move(sink));
  next->logger->set_pattern("%v");
  next->logger->set_level(spdlog::level::trace);
  // Every line reaches the process manager as soon as it is written.
  next->logger->flush_on(spdlog::level::trace);
  std::lock_guard lock(install_mutex);
  // The release store pairs with the acquire load in current(). next.get() stays valid after the
  // move, because moving the unique_ptr transfers ownership without moving the record.
  installed.store(next.get(), std::memory_order_release);
  all_installed.push_back(std::move(next));
}

void init() {
  const char* directives = std::getenv(FILTER_VARIABLE);
  std::optional<Filter> filter;
  if (directives) filter = Filter::parse(directives);
  // An unparsable ORVELLA_LOG falls back to the default rather than turning logging off.
  if (!filter) filter = Filter::parse(DEFAULT_FILTER);
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is off only when NO_COLOR is set and non-empty.
  init(std::move(*filter), !(no_colour && *no_colour));
}

bool enabled(Level level, std::string_view target) {
  const Installed* state = current();
  return state && state->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields,
          const Span* span) {
  const Installed* state = current();
  if (!state || !state->filter.enabled(level, target)) return;
  // The span prefix needs DEBUG on the span's own target, whatever the event's target and level.
  const Span* shown = (span && state->filter.enabled(Level::Debug, span->target)) ? span : nullptr;
  std::string line;
  // The request id is appended even when the span prefix is hidden; the fields are copied only in
  // that case.
  if (span && !span->request_id.empty()) {
    Fields with_id = fields;
    with_id.push_back({"request_id", span->request_id});
    line = format_line(std::chrono::system_clock::now(), level, shown, target, message, with_id, state->colour);
  } else {
    line = format_line(std::chrono::system_clock::now(), level, shown, target, message, fields, state->colour);
  }
  // Always logged at info, which a trace-level spdlog logger never drops; the real level is
  // already in the text.
  state->logger->log(spdlog::level::info, line);
}

}  // namespace orvella::log
