#pragma once
// The embedded job store of one machine: records in an SQLite database
// (write-ahead log, one connection, full sync) and each job's bytes in a
// directory of its own beside it:
//
//   DATA_DIR/jobs.sqlite3          the records, chunk index and result names
//   DATA_DIR/jobs/ID/upload.EXT    the upload
//   DATA_DIR/jobs/ID/reference-N.EXT  known speakers' clips sent with it
//   DATA_DIR/jobs/ID/chunk-N.json  finished chunks
//   DATA_DIR/jobs/ID/result-NAME   the answers of a succeeded job
//
// A finished job keeps its chunks and answers; its upload and clips are removed.
// Files are written to a temporary name, synced, renamed into place and the
// directory synced, before the database row that refers to them commits: a
// crash leaves whole files or none, and a file no row refers to is ignored
// and removed when its job is.
//
// The data directory belongs to one process at a time (a lock file says so;
// a second process fails to open it). At open, the database is checked
// (PRAGMA quick_check) and a damaged one is refused, touching nothing; the
// schema is brought to this version (PRAGMA user_version); the leases of an
// earlier process end, so its running jobs are claimed again and resume; and
// job directories without a record (a crash during submission, or rows lost
// with a write-ahead log) are moved to DATA_DIR/orphans/ and logged, never
// deleted.

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "src/app/jobs/job_store.h"

struct sqlite3;

namespace orvella::jobs {

class SqliteJobStore final : public JobStore {
 public:
  // Creates the directory when missing. Errors name the directory (or the
  // damaged database file) and why.
  static Result<std::unique_ptr<SqliteJobStore>, std::string> open(const std::filesystem::path& data_dir);
  ~SqliteJobStore() override;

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
  std::optional<std::uint64_t> free_bytes() override;

 private:
  SqliteJobStore(std::filesystem::path data_dir, sqlite3* db, int lock_fd);
  std::filesystem::path job_dir(std::string_view id) const;
  StoreResult<JobRecord> get_locked(std::string_view id);
  StoreResult<void> check_lease(const Lease& lease);
  StoreResult<void> write_progress(const Lease& lease, const JobProgress& progress);
  // A finished job's upload and clips are not needed any more: forgets their
  // rows and returns their files, to be removed once the lock is released.
  std::vector<std::filesystem::path> drop_inputs(std::string_view id);
  static void remove_files(const std::vector<std::filesystem::path>& files);

  std::filesystem::path data_dir_;
  sqlite3* db_;
  int lock_fd_;
  // One statement at a time on the one connection. Held for the SQL only:
  // files are written, moved and removed outside it.
  std::mutex mutex_;
};

}  // namespace orvella::jobs
