#pragma once
// The asynchronous runtime everything runs on: one worker thread per
// processor core, each running its own I/O context, plus the growing pool for
// blocking work.
//
// Each context is run by exactly one thread, so the handlers of one
// connection (which lives on one context) never run concurrently and need no
// strand, and the workers do not contend for one reactor.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "src/http/blocking_pool.h"

namespace orvella::http {

class Runtime {
 public:
  // Throws if the operating system refuses an I/O context (main reports
  // "Failed building the Runtime").
  explicit Runtime(std::size_t worker_threads = default_worker_threads());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's context: the listener and start-up work live here.
  boost::asio::io_context& io() noexcept { return *contexts_.front(); }
  // The workers' contexts in turn, to spread connections over the threads.
  boost::asio::io_context& next_io() noexcept;
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t worker_threads() const noexcept { return contexts_.size(); }

  // Runs every context on its own thread, the calling thread being the first
  // worker, until stop().
  void run();
  void stop();

  // One per processor core (at least one).
  static std::size_t default_worker_threads();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::atomic<std::size_t> next_{0};
  // Declared after the contexts so that it is destroyed first: the pool
  // finishes its queued tasks on destruction, and their completions are
  // posted to the contexts.
  BlockingPool blocking_;
};

}  // namespace orvella::http
