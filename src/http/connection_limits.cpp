#include "src/http/connection_limits.h"

#include <sys/resource.h>

#include <string>

#include "common/log.h"

namespace orvella {
namespace {
constexpr std::string_view TARGET = "orvella::server";
}

ConnectionCount::Slot::~Slot() {
  if (count_) count_->open_.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<ConnectionCount> ConnectionCount::create(std::size_t maximum) {
  return std::shared_ptr<ConnectionCount>(new ConnectionCount(maximum));
}

std::optional<ConnectionCount::Slot> ConnectionCount::admit() {
  // Only the accept loop admits, so the check and the increment need no
  // loop; closing connections only lower the count meanwhile.
  if (open_.load(std::memory_order_relaxed) >= maximum_) return std::nullopt;
  open_.fetch_add(1, std::memory_order_relaxed);
  return Slot(shared_from_this());
}

void RefusalReport::refused(std::size_t limit, std::chrono::steady_clock::time_point now) {
  ++unreported_;
  if (last_ && now - *last_ < INTERVAL) return;
  last_ = now;
  if (log::enabled(log::Level::Warn, TARGET)) {
    log::emit(log::Level::Warn, TARGET, "connection limit reached, closing new connections",
              {{"limit", std::to_string(limit)}, {"closed", std::to_string(unreported_)}});
  }
  unreported_ = 0;
}

void EvictionReport::evicted(std::size_t count, std::chrono::steady_clock::time_point now) {
  unreported_ += count;
  if (last_ && now - *last_ < INTERVAL) return;
  last_ = now;
  if (log::enabled(log::Level::Warn, TARGET)) {
    log::emit(log::Level::Warn, TARGET, "connection table full, closing connections still waiting for a request header",
              {{"closed", std::to_string(unreported_)}});
  }
  unreported_ = 0;
}

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace orvella
