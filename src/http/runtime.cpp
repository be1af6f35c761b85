/*
 * Owns one I/O context per worker, each built for a single thread, hands them out in turn, and
 * runs each on its own thread until stop() halts them all.
 */
#include "src/http/runtime.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace orvella::http {

Runtime::Runtime(std::size_t worker_threads) {
  // Zero becomes one, so next_io never takes a modulo by zero.
  if (worker_threads == 0) worker_threads = 1;
  for (std::size_t i = 0; i < worker_threads; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
}

std::size_t Runtime::default_worker_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

boost::asio::io_context& Runtime::next_io() noexcept {
  // Relaxed order suffices since only the spread matters: with three contexts, calls return 0, 1,
  // 2, 0, and so on.
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::run() {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<Guard> keep_running;
  // Each guard keeps its run() from returning while its context has no work yet.
  for (auto& io : contexts_) keep_running.push_back(boost::asio::make_work_guard(*io));
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < contexts_.size(); ++i) others.emplace_back([io = contexts_[i].get()] { io->run(); });
  contexts_.front()->run();
  for (auto& t : others) t.join();
}

void Runtime::stop() {
  for (auto& io : contexts_) io->stop();
}

}  // namespace orvella::http
