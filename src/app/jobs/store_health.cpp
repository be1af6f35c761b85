/*
 * Keeps a reachable flag for the job store. A jthread calls probe, which asks queued_count and
 * counts only an Unavailable error as away, then pauses for the period until a stop is requested.
 * Callers may flip it early through report_unavailable, and both paths go through set, which logs
 * only on a change.
 */
#include "src/app/jobs/store_health.h"

#include "common/log.h"
#include "src/app/jobs/job_run.h"
#include "src/app/jobs/store_retry.h"

namespace orvella::jobs {

StoreHealth::StoreHealth(std::shared_ptr<JobStore> store, std::string name, std::chrono::milliseconds period)
    : store_(std::move(store)), name_(std::move(name)) {
  thread_ = std::jthread([this, period](std::stop_token stop) {
    while (!stop.stop_requested()) {
      probe();
      if (!pause_unless_stopped(stop, period)) return;
    }
  });
}

StoreHealth::~StoreHealth() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void StoreHealth::probe() {
  auto count = store_->queued_count();
  if (count) set(true, {});
  else if (count.error().kind == StoreError::Kind::Unavailable) set(false, count.error().message);
  // Other errors say the store answered: it is there.
  else set(true, {});
}

void StoreHealth::report_unavailable(const StoreError& error) {
  if (error.kind == StoreError::Kind::Unavailable) set(false, error.message);
}

void StoreHealth::set(bool reachable, const std::string& detail) {
  // exchange returns the old value, so the flag starting true means a healthy first probe logs
  // nothing, and repeated failures warn once.
  if (reachable_.exchange(reachable) == reachable) return;
  if (reachable) log::info(JOBS_LOG_TARGET, "The {} is reachable again", name_);
  else log::warn(JOBS_LOG_TARGET, "The {} is unavailable: {}", name_, detail);
}

}  // namespace orvella::jobs
