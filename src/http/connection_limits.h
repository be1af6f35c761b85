#pragma once
// How long a client may take and how many may be connected at once, the
// process's open-file limit that those connections draw on, and the lines
// about connections closed for want of room. The accept loop writes each of
// these at most once a second, n counting the connections closed since the
// previous such line:
//   WARN orvella::server: connection limit reached, closing new connections limit=<max> closed=<n>
//   WARN orvella::server: connection table full, closing connections still waiting for a request header closed=<n>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"

namespace orvella::http {

struct ConnectionLimits {
  std::chrono::seconds header_timeout{30};
  std::chrono::seconds idle_timeout{60};
  std::size_t max_connections = 4096;
  std::size_t max_connections_per_ip = 256;  // 0: no limit
};

// One of the lines above: a WARN with its message, its own fields, then
// closed=<n>; written at most once per INTERVAL however many connections are
// closed meanwhile. One accept loop uses it.
class ClosedConnectionsReport {
 public:
  static constexpr std::chrono::seconds INTERVAL{1};

  explicit ClosedConnectionsReport(std::string message, log::Fields fields = {})
      : message_(std::move(message)), fields_(std::move(fields)) {}
  void closed(std::size_t count, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::string message_;
  log::Fields fields_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t unreported_ = 0;
};

// Newcomers closed at once: every connection the limit allows is busy.
ClosedConnectionsReport refusal_report(std::size_t max_connections);
// Connections still waiting for a request header, closed to make room.
ClosedConnectionsReport eviction_report();

// Raises the soft limit on open files to the hard limit, so that the server
// can hold as many connections as the system lets it; returns the soft limit
// in force afterwards (nullopt when it cannot be read).
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace orvella::http
