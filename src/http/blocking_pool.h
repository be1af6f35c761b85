#pragma once
// A thread pool for blocking work (engine calls, child processes) so that the
// I/O threads never block.
//
// The pool grows on demand up to a bound: a task that finds no idle thread
// gets a new one while fewer than `max_threads` exist, so blocking tasks do not
// wait for each other until then. At the bound further tasks wait in
// submission order for a thread to come free, and the pool logs once each
// time it becomes full (a thread per waiting client would otherwise grow
// without limit under a flood). Threads that stay idle for IDLE_TIMEOUT exit.
// The destructor runs every task already submitted, then joins all threads.

#include <atomic>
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

namespace orvella::http {

class BlockingPool {
 public:
  static constexpr std::chrono::seconds IDLE_TIMEOUT{10};
  static constexpr std::size_t DEFAULT_MAX_THREADS = 512;

  explicit BlockingPool(std::size_t max_threads = DEFAULT_MAX_THREADS);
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
  // Tasks submitted that no thread has taken yet.
  std::size_t waiting() const;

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
  std::size_t max_threads_;
  bool full_ = false;  // logged as full, and no thread has come free since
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

// How a blocking job ended: its value, or the exception that escaped it.
template <class T>
struct Completion {
  std::optional<T> value;
  std::exception_ptr failure;  // set exactly when there is no value
};

namespace detail {

template <class F>
Completion<std::invoke_result_t<F&>> complete(F& fn) noexcept {
  Completion<std::invoke_result_t<F&>> completion;
  try {
    completion.value.emplace(fn());
  } catch (...) {
    completion.failure = std::current_exception();
  }
  return completion;
}

}  // namespace detail

// Runs fn() on the pool and resumes the awaiting coroutine on its own executor
// with how fn ended; never throws fn's exceptions.
template <class F>
boost::asio::awaitable<Completion<std::invoke_result_t<F&>>> run_blocking_settled(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  using Ended = Completion<std::invoke_result_t<F&>>;
  auto initiate = [&pool, fn = std::move(fn)](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    pool.submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
      auto ended = detail::complete(fn);
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), ended = std::move(ended)]() mutable {
        std::move(handler)(std::move(ended));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Ended)>(std::move(initiate),
                                                                                       asio::use_awaitable);
}

// Runs first() and second() on the pool at the same time (first submitted
// first) and resumes the awaiting coroutine on its own executor once both
// have ended, with how each ended. No thread waits for the other job.
template <class First, class Second>
boost::asio::awaitable<std::pair<Completion<std::invoke_result_t<First&>>, Completion<std::invoke_result_t<Second&>>>>
run_blocking_both(BlockingPool& pool, First first, Second second) {
  namespace asio = boost::asio;
  using Both = std::pair<Completion<std::invoke_result_t<First&>>, Completion<std::invoke_result_t<Second&>>>;
  auto initiate = [&pool, first = std::move(first), second = std::move(second)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Joint {
      explicit Joint(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
      Both ended{};
      std::atomic<int> running{2};
    };
    auto joint = std::make_shared<Joint>(std::move(handler));
    // The job that ends last hands both outcomes to the awaiting coroutine.
    auto finished = [](const std::shared_ptr<Joint>& shared) {
      if (shared->running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      auto executor = shared->work.get_executor();
      asio::post(executor, [shared]() mutable { std::move(shared->handler)(std::move(shared->ended)); });
    };
    pool.submit([joint, finished, fn = std::move(first)]() mutable {
      joint->ended.first = detail::complete(fn);
      finished(joint);
    });
    pool.submit([joint, finished, fn = std::move(second)]() mutable {
      joint->ended.second = detail::complete(fn);
      finished(joint);
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Both)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

}  // namespace orvella::http
