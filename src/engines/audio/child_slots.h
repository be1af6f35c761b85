#pragma once
// A bound on the FFmpeg children the whole server runs at once.
//
// One object is created at start-up and shared by every request; a request
// takes a slot before it starts a child and gives it back when the child has
// been reaped. Requests beyond the bound wait their turn on their own
// (blocking) thread, so the I/O threads, and with them health answers, are
// never held up. A request whose stop is requested while it waits gives up.
//
// Some slots may be kept for short work (a conversion of a recording that
// says it is short): long work never takes them, so a short upload has a way
// past conversions of long or slowly decoding files that hold every other
// slot. Short work takes any free slot.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace orvella::audio {

class ChildSlots {
 public:
  // A held slot; given back when destroyed.
  class Slot {
   public:
    explicit Slot(ChildSlots& owner) : owner_(&owner) {}
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (owner_) owner_->release();
    }

   private:
    ChildSlots* owner_;
  };

  // At least one slot for any work, whatever `count` says, and
  // `kept_for_short` more that only short work takes.
  explicit ChildSlots(std::size_t count, std::size_t kept_for_short = 0);
  ChildSlots(const ChildSlots&) = delete;
  ChildSlots& operator=(const ChildSlots&) = delete;

  // Waits for a free slot; nothing when `stop` is requested first.
  std::optional<Slot> acquire(std::stop_token stop, bool short_work = false);

  // Every slot, the kept ones included.
  std::size_t limit() const noexcept { return limit_; }
  // Slots held now: children running or about to start.
  std::size_t in_use() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  void release();

  const std::size_t limit_;
  const std::size_t kept_for_short_;
  std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t in_use_ = 0;  // guarded by mutex_
  std::atomic<std::size_t> held_{0};  // in_use_, readable without the lock
};

// The processors this process may run on (its CPU affinity), at least 1.
std::size_t available_cores();

}  // namespace orvella::audio
