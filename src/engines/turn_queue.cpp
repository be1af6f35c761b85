/*
 * Grants one turn at a time under a mutex. take hands out tickets and waits until its ticket leads
 * and no turn is held. try_take succeeds only on an empty queue. release wakes every waiter to
 * check again.
 */
#include "src/engines/turn_queue.h"

#include <algorithm>

namespace orvella {

std::optional<TurnQueue::Turn> TurnQueue::take(std::stop_token stop, Priority priority) {
  if (stop.stop_requested()) return std::nullopt;
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  const bool urgent = priority == Priority::Urgent;
  if (urgent) {
    // Urgent tickets go after earlier Urgent ones but before every Normal one; urgent_ counts
    // them.
    queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(urgent_), ticket);
    ++urgent_;
  } else {
    queue_.push_back(ticket);
  }
  const bool mine = changed_.wait(lock, stop, [&] { return !held_ && queue_.front() == ticket; });
  if (urgent) --urgent_;
  if (!mine) {
    // When a stop ends the wait, the ticket is removed from wherever it stands.
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // The next in line may have been waiting behind this ticket only.
    changed_.notify_all();
    return std::nullopt;
  }
  queue_.pop_front();
  held_ = true;
  return Turn(this);
}

std::optional<TurnQueue::Turn> TurnQueue::try_take() {
  std::lock_guard lock(mutex_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Turn(this);
}

std::size_t TurnQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool TurnQueue::sole_user() const {
  std::lock_guard lock(mutex_);
  return users_ <= 1 && queue_.empty();
}

void TurnQueue::add_user(int change) {
  std::lock_guard lock(mutex_);
  users_ = change > 0 ? users_ + 1 : users_ - 1;
}

void TurnQueue::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

}  // namespace orvella
