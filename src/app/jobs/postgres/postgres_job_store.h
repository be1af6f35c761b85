#pragma once
// The job store in a PostgreSQL database shared by every replica: any
// replica accepts, runs and answers any job.
//
// Workers claim with FOR UPDATE SKIP LOCKED, so two replicas never take the
// same job; every write under a lease is one conditional statement that
// matches only while the lease is held and unexpired by the database's own
// clock, so replicas' clocks need not agree. Uploads and answers are kept as
// rows of at most 1 MiB, streamed in and out piece by piece. A database that
// goes away makes calls fail Unavailable; broken connections are replaced on
// the next call, so work resumes once it is back. Each change is announced
// to the other replicas by NOTIFY, so their event streams follow at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "src/app/jobs/job_store.h"
#include "src/app/jobs/postgres/connection_pool.h"
#include "src/app/jobs/postgres/schema.h"

namespace orvella::jobs {

struct PostgresStoreOptions {
  std::string conninfo;  // libpq's key=value or postgresql:// URI forms
  std::size_t max_connections = 8;
  std::chrono::milliseconds connection_wait{10000};
};

// Connects, applies missing migrations (pg/schema.h) and returns the store.
// Errors name the database by pg::describe_conninfo, never with a password.
Result<std::unique_ptr<JobStore>, pg::SchemaError> open_postgres_job_store(const PostgresStoreOptions& options);

class PostgresJobStore final : public JobStore {
 public:
  explicit PostgresJobStore(const PostgresStoreOptions& options);

  StoreResult<JobRecord> submit(NewJob job, std::size_t max_queued) override;
  StoreResult<JobRecord> get(std::string_view id) override;
  StoreResult<JobPage> list(const ListQuery& query) override;
  StoreResult<std::size_t> queued_count() override;
  StoreResult<std::size_t> queued_count_of(std::string_view owner) override;
  StoreResult<std::optional<Claim>> claim(std::string_view worker_id, std::chrono::milliseconds lease) override;
  StoreResult<Lease> renew(const Lease& lease, std::chrono::milliseconds duration) override;
  StoreResult<void> export_upload(std::string_view id, const std::filesystem::path& destination) override;
  StoreResult<std::vector<ReferenceClip>> references(std::string_view id) override;
  StoreResult<void> set_progress(const Lease& lease, const JobProgress& progress) override;
  StoreResult<void> put_chunk(const Lease& lease, const ChunkResult& chunk, const JobProgress& progress) override;
  StoreResult<std::vector<ChunkResult>> chunks_from(std::string_view id, std::uint64_t first) override;
  StoreResult<void> succeed(const Lease& lease, const std::vector<NamedResult>& results) override;
  StoreResult<void> fail_job(const Lease& lease, const JobFailure& failure) override;
  StoreResult<void> release(const Lease& lease) override;
  StoreResult<void> export_result(std::string_view id, std::string_view name,
                                  const std::filesystem::path& destination) override;
  StoreResult<JobRecord> cancel(std::string_view id) override;
  StoreResult<void> remove(std::string_view id) override;
  StoreResult<std::vector<std::string>> finished_before(TimeMs cutoff, std::size_t limit) override;
  // The database's disk is not visible from here.
  std::optional<std::uint64_t> free_bytes() override { return std::nullopt; }
  // By the database's NOTIFY on one channel; the listener keeps a connection
  // of its own (not one of the pool's) and opens it again when it broke.
  void announce(std::string_view id) override;
  void listen(Heard heard) override;

 private:
  std::string conninfo_;
  pg::ConnectionPool pool_;
  std::jthread listener_;  // last: stopped and joined before the rest goes
};

}  // namespace orvella::jobs
