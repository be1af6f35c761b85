#pragma once
// Runs jobs in the background: a fixed number of worker threads claim jobs
// from the store in submission order and run each with the engines the
// synchronous endpoints use, and a sweeper deletes finished jobs once their
// retention has passed. The HTTP handlers reach the store and the running
// jobs through this object.
//
// A worker holds a lease on its job and renews it every third of the lease
// while the engines work; a lost lease (the job was canceled or deleted, or
// another worker took it over) stops the run at its next chunk or window,
// and nothing more is written for it. A run resumes a job's recorded chunks
// (JobRun) instead of recognising them again.
//
// Every write to the store goes through one ObservedStore, which tells the
// job's followers (changes()) and the queue count: the count is taken again
// by a thread of its own after each change and at least every COUNT_PERIOD
// (other replicas of a shared store change it too), so reading it (/metrics)
// never asks the store. A shared store also carries each change to the
// other replicas (JobStore::announce, listen), whose followers then look at
// once instead of at their next poll.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/app/jobs/job_changes.h"
#include "src/app/jobs/job_store.h"
#include "src/app/metrics/server_metrics.h"
#include "src/engines/diarizer/engine.h"
#include "src/engines/transcriber/engine.h"

namespace orvella::jobs {

struct JobSettings {
  std::filesystem::path data_dir = "data";
  std::size_t workers = 1;                        // jobs run at once
  std::size_t max_queued = 100;                   // 0: no bound
  std::size_t max_queued_per_key = 0;             // one tenant key's share of it; 0: no share
  std::chrono::seconds retention{24 * 3600};      // after a job finished
  std::uint64_t min_free_disk = 1ull << 30;       // bytes the data directory keeps free
  std::chrono::milliseconds lease{60'000};
  // Runs a job may start without keeping a new chunk (the process ended
  // during each); the next claim fails it instead of running it again.
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds idle_poll{1'000};     // how often an idle worker looks for work
  // How often an event stream's follower reads its job when it heard of no
  // change: every write of this process is heard of at once (JobChanges), so
  // this only catches writes of other replicas of a shared store.
  std::chrono::milliseconds event_poll{15'000};
};

struct JobEngines {
  std::shared_ptr<transcriber::TranscriberEngine> transcriber;
  std::shared_ptr<diarizer::DiarizerEngine> diarizer;
  // Where the engines' work is counted, as for the synchronous endpoints
  // (none in tests that do not count).
  std::shared_ptr<metrics::ServerMetrics> metrics = nullptr;
};

struct QueueCounts {
  std::uint64_t queued = 0;   // in the whole store, as last counted
  std::uint64_t running = 0;  // by this process
};

class JobService {
 public:
  JobService(std::shared_ptr<JobStore> store, JobEngines engines, JobSettings settings);
  // Stops the workers at their next step and joins them; their jobs stay in
  // the store and are claimed again by the next start.
  ~JobService();
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  // Starts the workers and the sweeper (which sweeps once at once).
  void start();

  JobStore& store() { return *store_; }
  const JobSettings& settings() const { return settings_; }
  JobChanges& changes() { return *changes_; }
  // Never asks the store: safe on an I/O thread.
  QueueCounts counts();

  // The queue count is taken again at least this often.
  static constexpr std::chrono::milliseconds COUNT_PERIOD{1'000};

  // A job was submitted: an idle worker looks now rather than at its next poll.
  void wake();
  // Stops this process's run of the job, if there is one (its children end,
  // the engines stop at the next chunk or window).
  void stop_run(const std::string& id);
  // Jobs this process is running now.
  std::size_t running_here();

 private:
  void work(std::stop_token stop, std::string worker_id);
  void sweep(std::stop_token stop);
  void count(std::stop_token stop);
  void changed(std::string_view job_id);
  // Fails a claimed job whose runs kept ending the process.
  void give_up(const Claim& claim);

  // Shared with the store's listening thread, which may outlive the service.
  std::shared_ptr<JobChanges> changes_ = std::make_shared<JobChanges>();
  std::shared_ptr<JobStore> store_;
  JobEngines engines_;
  JobSettings settings_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t wakes_ = 0;                           // guarded by mutex_
  std::map<std::string, std::stop_source> running_;   // guarded by mutex_
  std::uint64_t store_changes_ = 0;                   // guarded by mutex_
  std::condition_variable_any changed_;
  std::atomic<std::uint64_t> queued_{0};
  std::vector<std::jthread> threads_;
};

}  // namespace orvella::jobs
