#pragma once
// How many connections the server holds at once, and the process's open-file
// limit that those connections draw on.
//
// ConnectionCount admits a connection while fewer than the maximum are open;
// the accept loop closes the others at once and keeps accepting, and
// RefusalReport logs that at most once a second:
//   WARN orvella::server: connection limit reached, closing new connections limit=<max> closed=<n>
// where n counts the connections closed since the previous such line.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvella {

class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  // Holds one admitted connection's place; freed when it goes away.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept = default;
    ~Slot();

   private:
    friend class ConnectionCount;
    explicit Slot(std::shared_ptr<ConnectionCount> count) noexcept : count_(std::move(count)) {}
    std::shared_ptr<ConnectionCount> count_;
  };

  static std::shared_ptr<ConnectionCount> create(std::size_t maximum);

  // A place for one more connection, or nullopt when maximum are open.
  std::optional<Slot> admit();
  std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
  std::size_t maximum() const noexcept { return maximum_; }

 private:
  explicit ConnectionCount(std::size_t maximum) : maximum_(maximum) {}
  std::size_t maximum_;
  std::atomic<std::size_t> open_{0};
};

// Rate-limits the log line about refused connections (one accept loop uses it).
class RefusalReport {
 public:
  static constexpr std::chrono::seconds INTERVAL{1};
  void refused(std::size_t limit, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t unreported_ = 0;
};

// Rate-limits the log line about slow connections closed to make room:
//   WARN orvella::server: connection table full, closing connections still waiting for a request header closed=<n>
class EvictionReport {
 public:
  static constexpr std::chrono::seconds INTERVAL{1};
  void evicted(std::size_t count, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t unreported_ = 0;
};

// Raises the soft limit on open files to the hard limit, so that the server
// can hold as many connections as the system lets it; returns the soft limit
// in force afterwards (nullopt when it cannot be read).
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace orvella
