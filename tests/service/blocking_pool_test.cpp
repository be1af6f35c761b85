/*
 * Tests `BlockingPool` and `run_blocking`, which let an asio coroutine hand a blocking callable to
 * pool threads and resume on its own strand with the value, or the exception. `run_on_strand`
 * drives each coroutine on the test thread. The tests show the pool adding threads on demand when
 * unbounded, reusing idle ones, and running everything still queued before its destructor returns.
 * With a bound it queues extra tasks in order and logs the full pool once.
 */
#include "src/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.h"

namespace orvella::http {
namespace {

namespace asio = boost::asio;

// Runs coroutine on a strand of io and drives io on the calling thread until
// it finishes, returning its result.
template <class T>
T run_on_strand(asio::io_context& io, asio::awaitable<T> coroutine) {
  // The completion handler fills this promise. `io.run()` returns only after the coroutine has
  // completed, so `future.get()` never waits on it.
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(asio::make_strand(io), std::move(coroutine), [&promise](std::exception_ptr error, T value) {
    if (error) promise.set_exception(error);
    else promise.set_value(std::move(value));
  });
  // Running the context here makes the test thread the one the strand executes on. `restart` lets
  // the same context be run again later.
  io.run();
  io.restart();
  return future.get();
}

TEST(BlockingPool, ReturnsTheResultOnTheCallersExecutor) {
  asio::io_context io;
  BlockingPool pool;
  // The strand runs on this thread, so after the await the coroutine must be back on it and not on
  // the worker.
  auto io_thread = std::this_thread::get_id();
  auto outcome = run_on_strand(io, [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    std::thread::id worker;
    auto value = co_await run_blocking(pool, [&worker] {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    EXPECT_NE(worker, io_thread);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    // Checks resumption on the coroutine's own strand, not merely on the right thread.
    EXPECT_TRUE(executor.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread());
    co_return value;
  }());
  EXPECT_EQ(outcome, "done");
}

TEST(BlockingPool, MoveOnlyResultsAndVoidWork) {
  asio::io_context io;
  BlockingPool pool;
  auto outcome = run_on_strand(io, [&]() -> asio::awaitable<int> {
    // A move-only `unique_ptr` result comes back through the await. The void callable's await
    // yields nothing, so 41 + 1 gives 42.
    auto owned = co_await run_blocking(pool, [] { return std::make_unique<int>(41); });
    int side = 0;
    co_await run_blocking(pool, [&side] { side = 1; });
    co_return *owned + side;
  }());
  EXPECT_EQ(outcome, 42);
}

TEST(BlockingPool, ExceptionsReachTheAwaitingCoroutine) {
  asio::io_context io;
  BlockingPool pool;
  auto outcome = run_on_strand(io, [&]() -> asio::awaitable<std::string> {
    try {
      // The explicit `int` return type gives the throwing lambda a result type for `run_blocking`.
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("engine failed"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }());
  EXPECT_EQ(outcome, "engine failed");
}

TEST(BlockingPool, GrowsSoBlockingTasksNeverWaitForEachOther) {
  // Each task blocks until all of them run at once: a fixed-size pool
  // smaller than TASKS would deadlock here.
  constexpr int TASKS = 12;
  BlockingPool pool;
  // No task can pass `arrive_and_wait` until all 12 have arrived, so every task needs its own
  // thread at the same moment.
  std::latch all_running(TASKS);
  std::atomic<int> finished{0};
  for (int i = 0; i < TASKS; ++i) {
    pool.submit([&] {
      all_running.arrive_and_wait();
      ++finished;
    });
  }
  // Polling with a deadline turns a stuck pool into a failed expectation.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (finished.load() < TASKS && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(finished.load(), TASKS);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(TASKS));
}

TEST(BlockingPool, AtItsBoundTasksWaitInOrderAndItSaysSo) {
  // Info level lets the pool-full message through, and capturing stdout lets the test count it.
  log::init(*log::Filter::parse("info"), false);
  ::testing::internal::CaptureStdout();
  std::promise<void> release_first;
  std::promise<void> release_second;
  std::mutex order_mutex;
  std::vector<int> order;
  const auto record = [&](int i) {
    std::lock_guard lock(order_mutex);
    order.push_back(i);
  };
  {
    // Bounded to two threads.
    BlockingPool pool(2);
    std::latch both_running(2);
    pool.submit([&, released = release_first.get_future()] {
      both_running.count_down();
      released.wait();
      record(0);
    });
    pool.submit([&, released = release_second.get_future()] {
      both_running.count_down();
      released.wait();
      record(1);
    });
    // With both threads held on their promises, tasks 2 to 4 can only queue.
    both_running.wait();
    for (int i = 2; i < 5; ++i) pool.submit([&, i] { record(i); });
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(pool.waiting(), 3u);
    // One thread comes free: it takes the waiting tasks in their order.
    release_first.set_value();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.waiting() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    release_second.set_value();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restores the default filter so later tests log as before.
  log::init(*log::Filter::parse(log::DEFAULT_FILTER), false);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 4, 1}));
  // Once for the three that waited, not once per task.
  const std::string line = "The blocking pool is full (2 threads busy): blocking work waits for a free thread";
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

// Each task finishes before the next is submitted, so one or two threads should serve all 20.
TEST(BlockingPool, IdleThreadsAreReused) {
  BlockingPool pool;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    pool.submit([&done] { done.set_value(); });
    done.get_future().wait();
    // The finished worker needs a moment to go back to waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LE(pool.thread_count(), 2u);
}

// The pool's destructor runs all 50 queued tasks before it returns.
TEST(BlockingPool, DestructionRunsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool;
    for (int i = 0; i < 50; ++i) pool.submit([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace orvella::http
