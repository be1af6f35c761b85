// Waiting out an absent store: calls are tried again while they find the
// store Unavailable, and only then; a stop ends the wait.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/jobs/store_retry.h"

namespace orvella::jobs {
namespace {

using namespace std::chrono_literals;

// Pauses in milliseconds, so the five cases run quickly.
constexpr RetryPacing QUICK{1ms, 4ms};

// Each case's failures are returned one per call, followed by a success. Three Unavailable answers
// then a success makes 4 calls, while a LeaseLost or Io answer ends the retries after the call
// that gave it.
TEST(StoreRetry, TriesAgainOnlyWhileTheStoreIsUnavailable) {
  struct Case {
    std::string name;
    std::vector<StoreError::Kind> failures;  // then success
    int expected_calls;
    bool expected_success;
  };
  const std::vector<Case> cases = {
      {"at once", {}, 1, true},
      {"back after three tries", {StoreError::Kind::Unavailable, StoreError::Kind::Unavailable,
                                  StoreError::Kind::Unavailable}, 4, true},
      {"lease lost is final", {StoreError::Kind::LeaseLost}, 1, false},
      {"away, then the lease is gone", {StoreError::Kind::Unavailable, StoreError::Kind::LeaseLost}, 2, false},
      {"an I/O error is final", {StoreError::Kind::Io}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Never stopped, so only the failures decide when the retrying ends.
    std::stop_source never;
    auto result = retry_while_unavailable(
        [&]() -> StoreResult<void> {
          // Post-increment makes `call` a zero-based index into the case's failures.
          const int call = calls++;
          if (call < static_cast<int>(c.failures.size())) return fail(StoreError{c.failures[call], "x"});
          return {};
        },
        never.get_token(), QUICK);
    EXPECT_EQ(calls, c.expected_calls);
    EXPECT_EQ(static_cast<bool>(result), c.expected_success);
  }
}

TEST(StoreRetry, StopEndsTheWaitWithTheLastError) {
  std::stop_source stop;
  std::atomic<int> calls{0};
  // The stop is sent only after three failed calls, by which time the retry is already waiting
  // between attempts.
  std::thread stopper([&] {
    while (calls.load() < 3) std::this_thread::sleep_for(1ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = retry_while_unavailable(
      [&]() -> StoreResult<int> {
        ++calls;
        return fail(StoreError{StoreError::Kind::Unavailable, "away"});
      },
      stop.get_token(), {1ms, 60s});
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StoreError::Kind::Unavailable);
  // The pause had grown long; the stop cut it short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace orvella::jobs
