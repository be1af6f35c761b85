/*
 * Counts held FFmpeg slots under a mutex, waking every waiter on release so each rechecks its own
 * bound; available_cores reads the process's CPU affinity.
 */
#include "src/engines/audio/child_slots.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvella::audio {

// With count 0 and 2 kept for short work, limit_ is 3 and long work may hold 1.
ChildSlots::ChildSlots(std::size_t count, std::size_t kept_for_short)
    : limit_(std::max<std::size_t>(count, 1) + kept_for_short), kept_for_short_(kept_for_short) {}

std::optional<ChildSlots::Slot> ChildSlots::acquire(std::stop_token stop, bool short_work) {
  const std::size_t usable = short_work ? limit_ : limit_ - kept_for_short_;
  std::unique_lock lock(mutex_);
  // False only when stop is requested before a slot frees; then nothing is taken.
  if (!freed_.wait(lock, stop, [this, usable] { return in_use_ < usable; })) return std::nullopt;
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
  // Waiters differ in the slots they may take: each looks for itself.
  freed_.notify_all();
}

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<std::size_t>(CPU_COUNT(&set));
  // hardware_concurrency may report 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orvella::audio
