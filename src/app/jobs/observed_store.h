/*
 * Wraps a shared JobStore and forwards every call to it. After a write that succeeds, it calls
 * changed_ with the id of the job that write touched; a failed write, renew, the exports and every
 * read notify nothing. The id comes from the returned record for submit, from the claimed job for
 * claim, from the lease for lease-bound writes, and from the argument for cancel and remove.
 */
#pragma once
// A job store that tells whoever asked which job each successful write
// touched: the one store the JobService hands to its workers, its sweeper
// and the endpoints, so that a job's followers hear of every change made in
// this process and the queue counts are taken again when the queue moved.
// Reads pass through untouched.

#include <functional>
#include <memory>
#include <string_view>

#include "src/app/jobs/job_store.h"

namespace orvella::jobs {

class ObservedStore final : public JobStore {
 public:
  // `changed` runs on the writer's thread after the write; it must not block.
  using Changed = std::function<void(std::string_view job_id)>;
  // changed must hold a callable, since an empty std::function throws std::bad_function_call at
  // the first successful write.
  ObservedStore(std::shared_ptr<JobStore> store, Changed changed)
      : store_(std::move(store)), changed_(std::move(changed)) {}

  StoreResult<JobRecord> submit(NewJob job, std::size_t max_queued) override {
    // A new job has no id until the inner store assigns one, so the id is read from the returned
    // record rather than from the NewJob.
    return told(store_->submit(std::move(job), max_queued), [](const JobRecord& record) { return record.id; });
  }
  StoreResult<JobRecord> get(std::string_view id) override { return store_->get(id); }
  StoreResult<JobPage> list(const ListQuery& query) override { return store_->list(query); }
  StoreResult<std::size_t> queued_count() override { return store_->queued_count(); }
  StoreResult<std::size_t> queued_count_of(std::string_view owner) override {
    return store_->queued_count_of(owner);
  }
  StoreResult<std::optional<Claim>> claim(std::string_view worker_id, std::chrono::milliseconds lease) override {
    auto claimed = store_->claim(worker_id, lease);
    // An empty optional means no job was free to claim, so nothing changed and nobody is told.
    if (claimed && *claimed) changed_((*claimed)->job.id);
    return claimed;
  }
  StoreResult<Lease> renew(const Lease& lease, std::chrono::milliseconds duration) override {
    return store_->renew(lease, duration);  // not a change anyone follows
  }
  StoreResult<void> export_upload(std::string_view id, const std::filesystem::path& destination) override {
    return store_->export_upload(id, destination);
  }
  StoreResult<std::vector<ReferenceClip>> references(std::string_view id) override { return store_->references(id); }
  StoreResult<void> set_progress(const Lease& lease, const JobProgress& progress) override {
    // The inner write runs before told is entered because its result is an argument, so the notice
    // always follows the outcome.
    return told(lease.job_id, store_->set_progress(lease, progress));
  }
  StoreResult<void> put_chunk(const Lease& lease, const ChunkResult& chunk, const JobProgress& progress) override {
    return told(lease.job_id, store_->put_chunk(lease, chunk, progress));
  }
  StoreResult<std::vector<ChunkResult>> chunks_from(std::string_view id, std::uint64_t first) override {
    return store_->chunks_from(id, first);
  }
  StoreResult<void> succeed(const Lease& lease, const std::vector<NamedResult>& results) override {
    return told(lease.job_id, store_->succeed(lease, results));
  }
  StoreResult<void> fail_job(const Lease& lease, const JobFailure& failure) override {
    return told(lease.job_id, store_->fail_job(lease, failure));
  }
  StoreResult<void> release(const Lease& lease) override { return told(lease.job_id, store_->release(lease)); }
  StoreResult<void> export_result(std::string_view id, std::string_view name,
                                  const std::filesystem::path& destination) override {
    return store_->export_result(id, name, destination);
  }
  StoreResult<JobRecord> cancel(std::string_view id) override {
    auto canceled = store_->cancel(id);
    // The requested id is reported, not the returned record's id.
    if (canceled) changed_(id);
    return canceled;
  }
  StoreResult<void> remove(std::string_view id) override { return told(id, store_->remove(id)); }
  StoreResult<std::vector<std::string>> finished_before(TimeMs cutoff, std::size_t limit) override {
    return store_->finished_before(cutoff, limit);
  }
  std::optional<std::uint64_t> free_bytes() override { return store_->free_bytes(); }
  void announce(std::string_view id) override { store_->announce(id); }
  void listen(Heard heard) override { store_->listen(std::move(heard)); }

 private:
  // The result is returned unchanged, success or error, so callers see exactly what the inner
  // store said.
  StoreResult<void> told(std::string_view id, StoreResult<void> written) {
    if (written) changed_(id);
    return written;
  }
  template <class T, class IdOf>
  StoreResult<T> told(StoreResult<T> written, IdOf id_of) {
    if (written) changed_(id_of(*written));
    return written;
  }

  // Shared ownership keeps the inner store alive as long as this wrapper.
  std::shared_ptr<JobStore> store_;
  // No lock guards the call, so writers on several threads may run it at the same time.
  Changed changed_;
};

}  // namespace orvella::jobs
