#pragma once
// Riding out a store that is away for a while (a database restarting, a
// network partition): the call is tried again until it gives anything but
// Unavailable, so a worker keeps its finished chunks and carries on when the
// store is back, with no restart. A lease that ran out meanwhile shows as
// LeaseLost on the next try, and the worker stops as it must.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "src/app/jobs/job_store.h"

namespace orvella::jobs {

struct RetryPacing {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds longest{5000};
};

// Waits up to `pause`; false when a stop was requested first.
inline bool pause_unless_stopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

// `call` returns a StoreResult<...>. Gives its first result that is not an
// Unavailable error, or the last Unavailable one once `stop` is requested.
template <class Call>
auto retry_while_unavailable(Call&& call, std::stop_token stop, RetryPacing pacing = {}) -> decltype(call()) {
  auto pause = pacing.first;
  for (;;) {
    auto result = call();
    if (result || result.error().kind != StoreError::Kind::Unavailable) return result;
    if (!pause_unless_stopped(stop, pause)) return result;
    pause = std::min(pause * 2, pacing.longest);
  }
}

}  // namespace orvella::jobs
