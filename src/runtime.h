#pragma once
// The asynchronous runtime everything runs on: one I/O context served by one
// worker thread per processor core, plus the growing pool for blocking work.

#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "src/blocking_pool.h"

namespace orvella {

class Runtime {
 public:
  // Throws if the operating system refuses the I/O context (main reports
  // "Failed building the Runtime").
  explicit Runtime(std::size_t worker_threads = default_worker_threads());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t worker_threads() const noexcept { return worker_threads_; }

  // Runs the I/O context on worker_threads() threads, the calling thread
  // being one of them, until the context runs out of work or is stopped.
  void run();

  // One per processor core (at least one).
  static std::size_t default_worker_threads();

 private:
  std::size_t worker_threads_;
  boost::asio::io_context io_;
  // Declared after io_ so that it is destroyed first: the pool finishes its
  // queued tasks on destruction, and their completions are posted to io_.
  BlockingPool blocking_;
};

}  // namespace orvella
