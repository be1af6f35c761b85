#pragma once
// What the accept loop counts for the metrics: connections open now, and
// connections closed at once because a limit was reached. Lock-free; read at
// any time from any thread.

#include <atomic>
#include <cstdint>

namespace orvella::http {

class ConnectionStats {
 public:
  void opened() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }
  void closed() noexcept { open_.fetch_sub(1, std::memory_order_relaxed); }
  void refused() noexcept { refused_.fetch_add(1, std::memory_order_relaxed); }

  std::int64_t open() const noexcept { return open_.load(std::memory_order_relaxed); }
  std::uint64_t refused_total() const noexcept { return refused_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace orvella::http
