#pragma once
// A job store seen through a worker's patience: every call that finds the
// store Unavailable (a database restarting, a network partition) is tried
// again until it is back or the run is stopped, so a running job finishes
// its current chunk, waits, and carries on without a restart. A lease that
// ran out meanwhile comes back as LeaseLost and the run stops as it must.

#include <stop_token>

#include "src/app/jobs/job_store.h"
#include "src/app/jobs/store_retry.h"

namespace orvella::jobs {

class PatientStore final : public JobStore {
 public:
  PatientStore(JobStore& store, std::stop_token stop, RetryPacing pacing = {})
      : store_(store), stop_(std::move(stop)), pacing_(pacing) {}

  StoreResult<JobRecord> submit(NewJob job, std::size_t max_queued) override {
    return store_.submit(std::move(job), max_queued);  // the upload is handed over once
  }
  StoreResult<JobRecord> get(std::string_view id) override {
    return patiently([&] { return store_.get(id); });
  }
  StoreResult<JobPage> list(const ListQuery& query) override {
    return patiently([&] { return store_.list(query); });
  }
  StoreResult<std::size_t> queued_count() override {
    return patiently([&] { return store_.queued_count(); });
  }
  StoreResult<std::size_t> queued_count_of(std::string_view owner) override {
    return patiently([&] { return store_.queued_count_of(owner); });
  }
  StoreResult<std::optional<Claim>> claim(std::string_view worker_id, std::chrono::milliseconds lease) override {
    return patiently([&] { return store_.claim(worker_id, lease); });
  }
  StoreResult<Lease> renew(const Lease& lease, std::chrono::milliseconds duration) override {
    return patiently([&] { return store_.renew(lease, duration); });
  }
  StoreResult<void> export_upload(std::string_view id, const std::filesystem::path& destination) override {
    return patiently([&] { return store_.export_upload(id, destination); });
  }
  StoreResult<std::vector<ReferenceClip>> references(std::string_view id) override {
    return patiently([&] { return store_.references(id); });
  }
  StoreResult<void> set_progress(const Lease& lease, const JobProgress& progress) override {
    return patiently([&] { return store_.set_progress(lease, progress); });
  }
  StoreResult<void> put_chunk(const Lease& lease, const ChunkResult& chunk, const JobProgress& progress) override {
    return patiently([&] { return store_.put_chunk(lease, chunk, progress); });
  }
  StoreResult<std::vector<ChunkResult>> chunks_from(std::string_view id, std::uint64_t first) override {
    return patiently([&] { return store_.chunks_from(id, first); });
  }
  StoreResult<void> succeed(const Lease& lease, const std::vector<NamedResult>& results) override {
    return patiently([&] { return store_.succeed(lease, results); });
  }
  StoreResult<void> fail_job(const Lease& lease, const JobFailure& failure) override {
    return patiently([&] { return store_.fail_job(lease, failure); });
  }
  StoreResult<void> release(const Lease& lease) override {
    return patiently([&] { return store_.release(lease); });
  }
  StoreResult<void> export_result(std::string_view id, std::string_view name,
                                  const std::filesystem::path& destination) override {
    return patiently([&] { return store_.export_result(id, name, destination); });
  }
  StoreResult<JobRecord> cancel(std::string_view id) override {
    return patiently([&] { return store_.cancel(id); });
  }
  StoreResult<void> remove(std::string_view id) override {
    return patiently([&] { return store_.remove(id); });
  }
  StoreResult<std::vector<std::string>> finished_before(TimeMs cutoff, std::size_t limit) override {
    return patiently([&] { return store_.finished_before(cutoff, limit); });
  }
  std::optional<std::uint64_t> free_bytes() override { return store_.free_bytes(); }

 private:
  template <class Call>
  auto patiently(Call&& call) -> decltype(call()) {
    return retry_while_unavailable(call, stop_, pacing_);
  }

  JobStore& store_;
  std::stop_token stop_;
  RetryPacing pacing_;
};

}  // namespace orvella::jobs
