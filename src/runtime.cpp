/*
 * Runs one I/O context on the calling thread plus worker_threads_ - 1 spawned threads, and joins
 * them after the context stops.
 */
#include "src/runtime.h"

#include <thread>
#include <vector>

namespace orvella {

// Zero is raised to one, so worker_threads_ - 1 in run() cannot wrap around, and io_ reads the
// clamped count as its concurrency hint.
Runtime::Runtime(std::size_t worker_threads)
    : worker_threads_(worker_threads == 0 ? 1 : worker_threads), io_(static_cast<int>(worker_threads_)) {}

std::size_t Runtime::default_worker_threads() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

void Runtime::run() {
  std::vector<std::thread> others;
  others.reserve(worker_threads_ - 1);
  for (std::size_t i = 1; i < worker_threads_; ++i) others.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : others) t.join();
}

}  // namespace orvella
