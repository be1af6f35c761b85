#pragma once
// A thread pool for blocking work (engine calls, child processes) so that the
// I/O threads never block.
//
// The pool grows on demand: a task that finds no idle thread gets a new one,
// so blocking tasks never wait for each other. Threads that stay idle for
// IDLE_TIMEOUT exit. The destructor runs every task already submitted, then
// joins all threads.

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvella {

class BlockingPool {
 public:
  static constexpr std::chrono::seconds IDLE_TIMEOUT{10};

  BlockingPool() = default;
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs task() on a pool thread. Exceptions escaping task are swallowed;
  // run_blocking is the way to get results and errors back.
  template <class F>
  void submit(F task) {
    enqueue(std::make_unique<TaskOf<F>>(std::move(task)));
  }

  // Number of threads currently alive (idle or busy).
  std::size_t thread_count() const;

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct TaskOf final : Task {
    explicit TaskOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  void enqueue(std::unique_ptr<Task> task);
  void worker(std::list<std::thread>::iterator self);
  void join_finished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;  // exited after idling, not joined yet
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs fn() on the pool and resumes the awaiting coroutine on its own executor
// with fn's result. If fn throws, the exception is rethrown in the awaiting
// coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  using T = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<T>) {
    auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      pool.submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
        std::exception_ptr error;
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = work.get_executor();
        asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiate),
                                                                                            asio::use_awaitable);
  } else {
    auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      pool.submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
        std::exception_ptr error;
        std::optional<T> value;
        try {
          value.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = work.get_executor();
        asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
      });
    };
    std::optional<T> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<T>)>(
            std::move(initiate), asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace orvella
