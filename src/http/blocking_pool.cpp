#include "src/http/blocking_pool.h"

#include <algorithm>

#include "common/log.h"
#include "src/http/log_target.h"

namespace orvella::http {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
  std::list<std::thread> threads;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), finished_);
  }
  // Workers still running move themselves to finished_ only when idle-timing
  // out, which cannot happen once stopping_ is set; they just drain the queue.
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BlockingPool::enqueue(std::unique_ptr<Task> task) {
  std::unique_lock lock(mutex_);
  join_finished(lock);
  queue_.push_back(std::move(task));
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  if (threads_.size() >= max_threads_) {
    if (!full_) {
      full_ = true;
      log::warn(SERVER_LOG_TARGET, "The blocking pool is full ({} threads busy): blocking work waits for a free thread",
                threads_.size());
    }
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { worker(self); });
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task->run();
      } catch (...) {
        // submit() documents that escaping exceptions are dropped.
      }
      task.reset();
      lock.lock();
      if (queue_.empty()) full_ = false;
      continue;
    }
    if (stopping_) return;
    ++idle_;
    bool woken = wake_.wait_for(lock, IDLE_TIMEOUT, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      // Idle too long: leave, and let the next enqueue (or the destructor) join us.
      finished_.splice(finished_.end(), threads_, self);
      return;
    }
  }
}

}  // namespace orvella::http
