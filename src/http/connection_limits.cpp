/*
 * Writes the accept loop's WARN lines about closed connections at most once per INTERVAL, builds
 * its two reports, and raises the process's open-file soft limit.
 */
#include "src/http/connection_limits.h"

#include <sys/resource.h>

#include <string>
#include <utility>

#include "src/http/log_target.h"

namespace orvella::http {

void ClosedConnectionsReport::closed(std::size_t count, std::chrono::steady_clock::time_point now) {
  unreported_ += count;
  // The first call always logs; later ones only add to the tally until INTERVAL has passed, e.g.
  // single closes at 0, 0.4 and 1.1 s log closed=1, then closed=2.
  if (last_ && now - *last_ < INTERVAL) return;
  last_ = now;
  if (log::enabled(log::Level::Warn, SERVER_LOG_TARGET)) {
    log::Fields fields = fields_;
    fields.push_back({"closed", std::to_string(unreported_)});
    log::emit(log::Level::Warn, SERVER_LOG_TARGET, message_, fields);
  }
  // The tally restarts even when WARN is disabled, so suppressed closes are not carried into a
  // later line.
  unreported_ = 0;
}

ClosedConnectionsReport refusal_report(std::size_t max_connections) {
  return ClosedConnectionsReport("connection limit reached, closing new connections",
                                 {{"limit", std::to_string(max_connections)}});
}

ClosedConnectionsReport eviction_report() {
  return ClosedConnectionsReport("connection table full, closing connections still waiting for a request header");
}

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit is the one returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace orvella::http
