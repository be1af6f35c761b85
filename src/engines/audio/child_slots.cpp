#include "src/engines/audio/child_slots.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvella::audio {

ChildSlots::ChildSlots(std::size_t count) : limit_(std::max<std::size_t>(count, 1)) {}

std::optional<ChildSlots::Slot> ChildSlots::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, stop, [this] { return in_use_ < limit_; })) return std::nullopt;
  ++in_use_;
  held_.store(in_use_, std::memory_order_relaxed);
  return std::optional<Slot>(std::in_place, *this);
}

void ChildSlots::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    held_.store(in_use_, std::memory_order_relaxed);
  }
  freed_.notify_one();
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvella::audio
