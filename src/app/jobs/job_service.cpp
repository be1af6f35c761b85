/*
 * Drives the background work around one observed store: start() launches the workers, one sweeper
 * and one counting thread. Each worker loops claiming a job, fails it once its attempts pass
 * max_attempts, and otherwise runs it under a stop source kept in running_ while a renewer thread
 * extends its lease. Writes through the observed store call changed(), which tells local
 * followers, announces to other replicas and raises store_changes_ so the counting thread recounts
 * at once. wakes_ and store_changes_ are counters under mutex_: a waiter reads one before its
 * store call and waits for it to differ, so a notification that lands in between is not lost.
 */
#include "src/app/jobs/job_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "src/app/jobs/job_id.h"
#include "src/app/jobs/job_run.h"
#include "src/app/jobs/observed_store.h"

namespace orvella::jobs {
namespace {

// Retention is checked at least this often (and more often for short ones).
constexpr std::chrono::milliseconds LONGEST_SWEEP_INTERVAL{60'000};
// A batch this full makes the sweeper look again at once, so a backlog drains 100 jobs at a time
// without waiting between batches.
constexpr std::size_t SWEEP_BATCH = 100;

}  // namespace

// The wrapper's callback captures this, so each job id it reports reaches changed().
JobService::JobService(std::shared_ptr<JobStore> store, JobEngines engines, JobSettings settings)
    : store_(std::make_shared<ObservedStore>(std::move(store), [this](std::string_view id) { changed(id); })),
      engines_(std::move(engines)),
      settings_(std::move(settings)) {}

JobService::~JobService() {
  {
    std::lock_guard lock(mutex_);
    // Runs are stopped under mutex_ before the threads, so a worker busy in run_job ends at its
    // next chunk or window rather than finishing the job.
    for (auto& [id, source] : running_) source.request_stop();
  }
  for (auto& thread : threads_) thread.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void JobService::start() {
  // Captures changes_ by shared_ptr copy rather than this, because the store's listening thread
  // may call it after the service is gone.
  store_->listen([changes = changes_](std::string_view id) { changes->changed(id); });
  auto prefix = new_job_id();
  // Worker ids are the prefix plus an index, such as "worker-0" when no fresh id was made.
  const std::string process = prefix ? *prefix : std::string("worker");
  // At least one worker runs even when settings_.workers is 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(settings_.workers, 1); ++i)
    threads_.emplace_back([this, id = fmt::format("{}-{}", process, i)](std::stop_token stop) { work(stop, id); });
  threads_.emplace_back([this](std::stop_token stop) { sweep(stop); });
  threads_.emplace_back([this](std::stop_token stop) { count(stop); });
}

void JobService::changed(std::string_view job_id) {
  changes_->changed(job_id);
  store_->announce(job_id);
  {
    std::lock_guard lock(mutex_);
    ++store_changes_;
  }
  changed_.notify_all();
}

void JobService::count(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = store_changes_;
    }
    // Unreachable for now: the last count stands (readiness says the store is away).
    if (auto queued = store_->queued_count()) queued_.store(*queued, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    // Returns on stop, on a change since `seen` (one made during queued_count included) or after
    // COUNT_PERIOD.
    changed_.wait_for(lock, stop, COUNT_PERIOD, [&] { return store_changes_ != seen; });
  }
}

QueueCounts JobService::counts() {
  // Reads only the atomic and running_, never the store.
  return {queued_.load(std::memory_order_relaxed), static_cast<std::uint64_t>(running_here())};
}

void JobService::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  wake_.notify_all();
}

void JobService::stop_run(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto found = running_.find(id); found != running_.end()) found->second.request_stop();
}

void JobService::work(std::stop_token stop, std::string worker_id) {
  while (!stop.stop_requested()) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = wakes_;
    }
    auto claimed = store_->claim(worker_id, settings_.lease);
    // A store that went away is logged once each way by its prober
    // (StoreHealth), not at every poll of every worker.
    if (!claimed && claimed.error().kind != StoreError::Kind::Unavailable)
      log::error(JOBS_LOG_TARGET, "Claiming a job failed: {}", claimed.error().message);
    if (!claimed || !*claimed) {
      std::unique_lock lock(mutex_);
      // Wakes on a wake() since `seen`, on stop, or after idle_poll.
      wake_.wait_for(lock, stop, settings_.idle_poll, [&] { return wakes_ != seen; });
      continue;
    }
    const Claim claim = std::move(**claimed);
    // attempts counts claims since the job last kept a new chunk; with max_attempts 3 the fourth
    // such claim fails the job instead of running it.
    if (claim.job.attempts > settings_.max_attempts) {
      give_up(claim);
      continue;
    }

    // run_stop ends the run from stop_run, from the shutdown callback below, or from the renewer
    // when the lease is lost.
    std::stop_source run_stop;
    {
      std::lock_guard lock(mutex_);
      running_.emplace(claim.job.id, run_stop);
    }
    std::stop_callback shutdown(stop, [&] { run_stop.request_stop(); });
    // Keeps the lease while the engines work; a lost lease stops the run.
    std::jthread renewer([this, &claim, &run_stop](std::stop_token done) {
      std::mutex pause;
      std::condition_variable_any tick;
      Lease lease = claim.lease;
      for (;;) {
        std::unique_lock lock(pause);
        // With the default 60 s lease this renews every 20 s; the predicate is always false, so
        // only the timeout or a stop ends the wait.
        tick.wait_for(lock, done, settings_.lease / 3, [] { return false; });
        if (done.stop_requested()) return;
        auto renewed = store_->renew(lease, settings_.lease);
        if (renewed) {
          lease = *renewed;
        } else if (renewed.error().kind == StoreError::Kind::LeaseLost) {
          run_stop.request_stop();
          return;
        }
      }
    });
    run_job(*store_, engines_, claim, run_stop.get_token());
    // The renewer holds references to claim and run_stop, so it is stopped and joined before they
    // go out of scope.
    renewer.request_stop();
    renewer.join();
    {
      std::lock_guard lock(mutex_);
      running_.erase(claim.job.id);
    }
    // A shutdown mid-run leaves the job running with its lease, to be
    // resumed by the next start.
  }
}

void JobService::give_up(const Claim& claim) {
  // The claim now giving up is not a start: attempts 4 against max_attempts 3 reports 3 starts.
  const auto starts = claim.job.attempts - 1;
  const JobFailure failure{500, fmt::format("The job was started {} times and the server stopped during each run "
                                            "before it finished (--job-max-attempts {}); it is not started again",
                                            starts, settings_.max_attempts)};
  log::error(JOBS_LOG_TARGET, "Job {} failed: {}", claim.job.id, failure.message);
  auto failed = store_->fail_job(claim.lease, failure);
  if (!failed) log::error(JOBS_LOG_TARGET, "Job {}: its outcome could not be kept: {}", claim.job.id, failed.error().message);
}

void JobService::sweep(std::stop_token stop) {
  // A quarter of the retention, kept between 200 ms and 60 s: the default 24 h gives 60 s, a 400
  // ms retention gives 200 ms.
  const auto interval =
      std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.retention) / 4,
                 std::chrono::milliseconds(200), LONGEST_SWEEP_INTERVAL);
  std::mutex pause;
  std::condition_variable_any tick;
  while (!stop.stop_requested()) {
    const auto cutoff =
        now_ms() - std::chrono::duration_cast<std::chrono::milliseconds>(settings_.retention).count();
    auto expired = store_->finished_before(cutoff, SWEEP_BATCH);
    if (expired) {
      for (const auto& id : *expired) {
        auto removed = store_->remove(id);
        if (removed)
          log::info(JOBS_LOG_TARGET, "Job {} deleted: its retention has passed", id);
        else if (removed.error().kind != StoreError::Kind::NotFound)  // a client deleted it meanwhile
          log::error(JOBS_LOG_TARGET, "Deleting job {} failed: {}", id, removed.error().message);
      }
      // A full batch may mean more expired jobs remain, so the wait is skipped.
      if (expired->size() == SWEEP_BATCH) continue;
    } else {
      // A failed lookup is logged and tried again after the interval.
      log::error(JOBS_LOG_TARGET, "Looking for expired jobs failed: {}", expired.error().message);
    }
    std::unique_lock lock(pause);
    tick.wait_for(lock, stop, interval, [] { return false; });
  }
}

std::size_t JobService::running_here() {
  std::lock_guard guard(mutex_);
  return running_.size();
}

}  // namespace orvella::jobs
