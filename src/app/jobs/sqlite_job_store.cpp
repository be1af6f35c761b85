#include "src/app/jobs/sqlite_job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "src/app/jobs/job_files.h"
#include "src/app/jobs/job_id.h"

namespace orvella::jobs {
namespace {

namespace fs = std::filesystem;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  task TEXT NOT NULL,
  status TEXT NOT NULL,
  stage TEXT NOT NULL,
  audio_seconds REAL NOT NULL DEFAULT 0,
  audio_seconds_done REAL NOT NULL DEFAULT 0,
  chunks_total INTEGER NOT NULL DEFAULT 0,
  chunks_done INTEGER NOT NULL DEFAULT 0,
  options TEXT NOT NULL,
  file_name TEXT NOT NULL,
  upload_bytes INTEGER NOT NULL,
  upload_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  error_status INTEGER,
  error_message TEXT,
  worker TEXT,
  lease_until INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS jobs_status ON jobs(status, seq);
CREATE TABLE IF NOT EXISTS chunks (
  job_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  plan_total INTEGER NOT NULL,
  audio_seconds REAL NOT NULL,
  PRIMARY KEY (job_id, idx)
);
CREATE TABLE IF NOT EXISTS results (
  job_id TEXT NOT NULL,
  name TEXT NOT NULL,
  PRIMARY KEY (job_id, name)
);
CREATE TABLE IF NOT EXISTS reference_clips (
  job_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  suffix TEXT NOT NULL,
  PRIMARY KEY (job_id, idx)
);
)sql";

constexpr const char* RECORD_COLUMNS =
    "id, task, status, stage, audio_seconds, audio_seconds_done, chunks_total, chunks_done, options, file_name, "
    "upload_bytes, created_at, started_at, finished_at, error_status, error_message, version, owner";

StoreError io_error(std::string message) { return {StoreError::Kind::Io, std::move(message)}; }
StoreError not_found() { return {StoreError::Kind::NotFound, "No such job"}; }
StoreError lease_lost() { return {StoreError::Kind::LeaseLost, "The job is no longer held by this worker"}; }

// One prepared statement, finalised on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& bind(int i, double value) {
    sqlite3_bind_double(stmt_, i, value);
    return *this;
  }
  Statement& bind_null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string text(int i) const {
    auto p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  double real(int i) const { return sqlite3_column_double(stmt_, i); }
  bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  std::string error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

StoreResult<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown database error";
    sqlite3_free(message);
    return fail(io_error(text));
  }
  return {};
}

// A transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { begun_ = static_cast<bool>(exec(db, "BEGIN IMMEDIATE")); }
  ~Transaction() {
    if (begun_ && !done_) (void)exec(db_, "ROLLBACK");
  }
  bool begun() const { return begun_; }
  StoreResult<void> commit() {
    done_ = true;
    return exec(db_, "COMMIT");
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

JobRecord read_record(const Statement& row) {
  JobRecord record;
  record.id = row.text(0);
  record.task = parse_task(row.text(1)).value_or(JobTask::Inference);
  record.status = parse_status(row.text(2)).value_or(JobStatus::Failed);
  record.progress.stage = parse_stage(row.text(3)).value_or(JobStage::Queued);
  record.progress.audio_seconds = row.real(4);
  record.progress.audio_seconds_done = row.real(5);
  record.progress.chunks_total = static_cast<std::uint64_t>(row.integer(6));
  record.progress.chunks_done = static_cast<std::uint64_t>(row.integer(7));
  record.options_json = row.text(8);
  record.file_name = row.text(9);
  record.upload_bytes = static_cast<std::uint64_t>(row.integer(10));
  record.created_at = row.integer(11);
  if (!row.is_null(12)) record.started_at = row.integer(12);
  if (!row.is_null(13)) record.finished_at = row.integer(13);
  if (!row.is_null(14))
    record.failure = JobFailure{static_cast<unsigned>(row.integer(14)), row.text(15)};
  record.version = static_cast<std::uint64_t>(row.integer(16));
  record.owner = row.text(17);
  return record;
}

// Jobs gained an owner after the first release: a database made before then
// gets the column (its jobs owned by nobody, so seen only by keys that see
// every job). Safe to run at every start.
StoreResult<void> add_owner_column(sqlite3* db) {
  bool present = false;
  {
    Statement columns(db, "PRAGMA table_info(jobs)");
    while (columns.step() == SQLITE_ROW) present = present || columns.text(1) == "owner";
  }
  if (!present) {
    auto added = exec(db, "ALTER TABLE jobs ADD COLUMN owner TEXT NOT NULL DEFAULT ''");
    if (!added) return added;
  }
  return exec(db, "CREATE INDEX IF NOT EXISTS jobs_owner ON jobs(owner, status, seq)");
}

std::string chunk_file(std::uint64_t index) { return fmt::format("chunk-{}.json", index); }
std::string result_file(std::string_view name) { return fmt::format("result-{}", name); }
std::string reference_file(std::int64_t index, std::string_view suffix) {
  return fmt::format("reference-{}{}", index, suffix);
}

}  // namespace

SqliteJobStore::SqliteJobStore(fs::path data_dir, sqlite3* db, int lock_fd)
    : data_dir_(std::move(data_dir)), db_(db), lock_fd_(lock_fd) {}

SqliteJobStore::~SqliteJobStore() {
  sqlite3_close(db_);
  ::close(lock_fd_);
}

Result<std::unique_ptr<SqliteJobStore>, std::string> SqliteJobStore::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir / "jobs", ec);
  if (ec) return fail(fmt::format("cannot create the data directory {}: {}", data_dir.string(), ec.message()));
  // Writability is checked by creating the lock file.
  const auto lock_path = data_dir / "jobs.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    return fail(fmt::format("the data directory {} is not writable: {}", data_dir.string(), std::strerror(errno)));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return fail(fmt::format("the data directory {} is in use by another process", data_dir.string()));
  }
  sqlite3* db = nullptr;
  const auto db_path = data_dir / "jobs.sqlite3";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    ::close(lock_fd);
    return fail(fmt::format("cannot open the job database {}: {}", db_path.string(), message));
  }
  std::unique_ptr<SqliteJobStore> store(new SqliteJobStore(data_dir, db, lock_fd));
  sqlite3_busy_timeout(db, 5000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", SCHEMA,
                          // The previous process's workers are gone: their jobs are claimable again.
                          "UPDATE jobs SET lease_until = 0, worker = NULL WHERE status = 'running'"}) {
    auto done = exec(db, sql);
    if (!done)
      return fail(fmt::format("cannot use the job database {}: {}", db_path.string(), done.error().message));
  }
  if (auto added = add_owner_column(db); !added)
    return fail(fmt::format("cannot use the job database {}: {}", db_path.string(), added.error().message));
  // Directories of submissions that never got their record.
  std::set<std::string> known;
  {
    Statement ids(db, "SELECT id FROM jobs");
    while (ids.step() == SQLITE_ROW) known.insert(ids.text(0));
  }
  for (const auto& entry : fs::directory_iterator(data_dir / "jobs", ec)) {
    auto name = entry.path().filename().string();
    if (!known.count(name)) fs::remove_all(entry.path(), ec);
  }
  return store;
}

fs::path SqliteJobStore::job_dir(std::string_view id) const { return data_dir_ / "jobs" / std::string(id); }

StoreResult<JobRecord> SqliteJobStore::submit(NewJob job, std::size_t max_queued) {
  std::lock_guard lock(mutex_);
  if (max_queued > 0) {
    Statement count(db_, "SELECT COUNT(*) FROM jobs WHERE status = 'queued'");
    if (count.step() != SQLITE_ROW) return fail(io_error(count.error()));
    if (static_cast<std::size_t>(count.integer(0)) >= max_queued)
      return fail(StoreError{StoreError::Kind::QueueFull, "Too many jobs are queued"});
  }
  if (job.max_queued_for_owner > 0) {
    Statement count(db_, "SELECT COUNT(*) FROM jobs WHERE status = 'queued' AND owner = ?");
    count.bind(1, job.owner);
    if (count.step() != SQLITE_ROW) return fail(io_error(count.error()));
    if (static_cast<std::size_t>(count.integer(0)) >= job.max_queued_for_owner)
      return fail(StoreError{StoreError::Kind::QueueFull, std::string(OWNER_SHARE_FULL)});
  }
  auto id = new_job_id();
  if (!id) return fail(io_error(id.error().message()));
  const auto dir = job_dir(*id);
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return fail(io_error(ec.message()));
  const std::string upload_name = "upload" + job.upload_suffix;
  auto moved = move_file_durably(job.upload, dir / upload_name);
  if (!moved) {
    fs::remove_all(dir, ec);
    return fail(io_error(moved.error().message()));
  }
  // The clips are on the disk before the rows that name them commit.
  for (std::size_t i = 0; i < job.references.size(); ++i) {
    const auto& clip = job.references[i];
    auto written = write_file_durably(dir / reference_file(static_cast<std::int64_t>(i), clip.suffix), clip.audio);
    if (!written) {
      fs::remove_all(dir, ec);
      return fail(io_error(written.error().message()));
    }
  }
  auto inserted = [&]() -> StoreResult<void> {
    Transaction transaction(db_);
    if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
    Statement insert(db_,
                     "INSERT INTO jobs (id, task, status, stage, options, file_name, upload_bytes, upload_name, "
                     "created_at, owner) VALUES (?, ?, 'queued', 'queued', ?, ?, ?, ?, ?, ?)");
    insert.bind(1, *id)
        .bind(2, to_string(job.task))
        .bind(3, job.options_json)
        .bind(4, storable_text(job.file_name))
        .bind(5, static_cast<std::int64_t>(job.upload_bytes))
        .bind(6, upload_name)
        .bind(7, now_ms())
        .bind(8, job.owner);
    if (insert.step() != SQLITE_DONE) return fail(io_error(insert.error()));
    for (std::size_t i = 0; i < job.references.size(); ++i) {
      Statement clip(db_, "INSERT INTO reference_clips (job_id, idx, suffix) VALUES (?, ?, ?)");
      clip.bind(1, *id).bind(2, static_cast<std::int64_t>(i)).bind(3, job.references[i].suffix);
      if (clip.step() != SQLITE_DONE) return fail(io_error(clip.error()));
    }
    return transaction.commit();
  }();
  if (!inserted) {
    fs::remove_all(dir, ec);
    return fail(inserted.error());
  }
  return get_locked(*id);
}

StoreResult<JobRecord> SqliteJobStore::get_locked(std::string_view id) {
  Statement select(db_, fmt::format("SELECT {} FROM jobs WHERE id = ?", RECORD_COLUMNS).c_str());
  select.bind(1, id);
  int rc = select.step();
  if (rc == SQLITE_DONE) return fail(not_found());
  if (rc != SQLITE_ROW) return fail(io_error(select.error()));
  return read_record(select);
}

StoreResult<JobRecord> SqliteJobStore::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  return get_locked(id);
}

StoreResult<JobPage> SqliteJobStore::list(const ListQuery& query) {
  std::lock_guard lock(mutex_);
  std::int64_t before = std::numeric_limits<std::int64_t>::max();
  // Another owner's job is no place to start a page from: as if it did not exist.
  auto bind_owner = [&query](Statement& statement, int first) {
    if (query.owner) statement.bind(first, *query.owner).bind(first + 1, *query.owner);
    else statement.bind_null(first).bind_null(first + 1);
  };
  if (query.after) {
    Statement seq(db_, "SELECT seq FROM jobs WHERE id = ? AND (? IS NULL OR owner = ?)");
    seq.bind(1, *query.after);
    bind_owner(seq, 2);
    if (seq.step() != SQLITE_ROW) return fail(not_found());
    before = seq.integer(0);
  }
  Statement select(db_, fmt::format("SELECT {} FROM jobs WHERE seq < ? AND (? IS NULL OR status = ?) "
                                    "AND (? IS NULL OR owner = ?) ORDER BY seq DESC LIMIT ?",
                                    RECORD_COLUMNS)
                            .c_str());
  select.bind(1, before);
  if (query.status)
    select.bind(2, to_string(*query.status)).bind(3, to_string(*query.status));
  else
    select.bind_null(2).bind_null(3);
  bind_owner(select, 4);
  select.bind(6, static_cast<std::int64_t>(query.limit + 1));
  JobPage page;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) page.jobs.push_back(read_record(select));
  if (rc != SQLITE_DONE) return fail(io_error(select.error()));
  if (page.jobs.size() > query.limit) {
    page.jobs.pop_back();
    page.has_more = true;
  }
  return page;
}

StoreResult<std::size_t> SqliteJobStore::queued_count() {
  std::lock_guard lock(mutex_);
  Statement count(db_, "SELECT COUNT(*) FROM jobs WHERE status = 'queued'");
  if (count.step() != SQLITE_ROW) return fail(io_error(count.error()));
  return static_cast<std::size_t>(count.integer(0));
}

StoreResult<std::size_t> SqliteJobStore::queued_count_of(std::string_view owner) {
  std::lock_guard lock(mutex_);
  Statement count(db_, "SELECT COUNT(*) FROM jobs WHERE status = 'queued' AND owner = ?");
  count.bind(1, owner);
  if (count.step() != SQLITE_ROW) return fail(io_error(count.error()));
  return static_cast<std::size_t>(count.integer(0));
}

StoreResult<std::optional<Claim>> SqliteJobStore::claim(std::string_view worker_id, std::chrono::milliseconds lease) {
  std::lock_guard lock(mutex_);
  const auto now = now_ms();
  Transaction transaction(db_);
  if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
  Statement pick(db_,
                 "SELECT id FROM jobs WHERE status = 'queued' OR (status = 'running' AND lease_until < ?) "
                 "ORDER BY seq LIMIT 1");
  pick.bind(1, now);
  int rc = pick.step();
  if (rc == SQLITE_DONE) return std::optional<Claim>{};
  if (rc != SQLITE_ROW) return fail(io_error(pick.error()));
  const std::string id = pick.text(0);
  const TimeMs until = now + lease.count();
  Statement take(db_,
                 "UPDATE jobs SET status = 'running', worker = ?, lease_until = ?, "
                 "started_at = COALESCE(started_at, ?), "
                 "stage = CASE WHEN stage = 'queued' THEN 'preparing' ELSE stage END, version = version + 1 "
                 "WHERE id = ?");
  take.bind(1, worker_id).bind(2, until).bind(3, now).bind(4, id);
  if (take.step() != SQLITE_DONE) return fail(io_error(take.error()));
  auto committed = transaction.commit();
  if (!committed) return fail(committed.error());
  auto record = get_locked(id);
  if (!record) return fail(record.error());
  return std::optional<Claim>{Claim{std::move(*record), Lease{id, std::string(worker_id), until}}};
}

StoreResult<void> SqliteJobStore::check_lease(const Lease& lease) {
  Statement held(db_, "SELECT 1 FROM jobs WHERE id = ? AND status = 'running' AND worker = ?");
  held.bind(1, lease.job_id).bind(2, lease.worker_id);
  int rc = held.step();
  if (rc == SQLITE_DONE) return fail(lease_lost());
  if (rc != SQLITE_ROW) return fail(io_error(held.error()));
  return {};
}

StoreResult<Lease> SqliteJobStore::renew(const Lease& lease, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  const TimeMs until = now_ms() + duration.count();
  Statement update(db_, "UPDATE jobs SET lease_until = ? WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, until).bind(2, lease.job_id).bind(3, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  return Lease{lease.job_id, lease.worker_id, until};
}

StoreResult<void> SqliteJobStore::export_upload(std::string_view id, const fs::path& destination) {
  std::string upload_name;
  {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT upload_name FROM jobs WHERE id = ?");
    select.bind(1, id);
    if (select.step() != SQLITE_ROW) return fail(not_found());
    upload_name = select.text(0);
  }
  auto copied = link_or_copy(job_dir(id) / upload_name, destination);
  if (!copied) return fail(io_error(copied.error().message()));
  return {};
}

StoreResult<std::vector<ReferenceClip>> SqliteJobStore::references(std::string_view id) {
  std::vector<std::pair<std::int64_t, std::string>> named;
  {
    std::lock_guard lock(mutex_);
    Statement job(db_, "SELECT 1 FROM jobs WHERE id = ?");
    job.bind(1, id);
    int rc = job.step();
    if (rc == SQLITE_DONE) return fail(not_found());
    if (rc != SQLITE_ROW) return fail(io_error(job.error()));
    Statement select(db_, "SELECT idx, suffix FROM reference_clips WHERE job_id = ? ORDER BY idx");
    select.bind(1, id);
    while ((rc = select.step()) == SQLITE_ROW) named.emplace_back(select.integer(0), select.text(1));
    if (rc != SQLITE_DONE) return fail(io_error(select.error()));
  }
  std::vector<ReferenceClip> clips;
  for (auto& [index, suffix] : named) {
    auto audio = read_small_file(job_dir(id) / reference_file(index, suffix));
    // A job deleted or finished meanwhile has no clips any more.
    if (!audio) return fail(not_found());
    clips.push_back({std::move(*audio), std::move(suffix)});
  }
  return clips;
}

StoreResult<void> SqliteJobStore::write_progress(const Lease& lease, const JobProgress& progress) {
  Statement update(db_,
                   "UPDATE jobs SET stage = ?, audio_seconds = ?, audio_seconds_done = ?, chunks_total = ?, "
                   "chunks_done = ?, version = version + 1 WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, to_string(progress.stage))
      .bind(2, progress.audio_seconds)
      .bind(3, progress.audio_seconds_done)
      .bind(4, static_cast<std::int64_t>(progress.chunks_total))
      .bind(5, static_cast<std::int64_t>(progress.chunks_done))
      .bind(6, lease.job_id)
      .bind(7, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  return {};
}

StoreResult<void> SqliteJobStore::set_progress(const Lease& lease, const JobProgress& progress) {
  std::lock_guard lock(mutex_);
  return write_progress(lease, progress);
}

StoreResult<void> SqliteJobStore::put_chunk(const Lease& lease, const ChunkResult& chunk,
                                            const JobProgress& progress) {
  std::lock_guard lock(mutex_);
  auto held = check_lease(lease);
  if (!held) return held;
  auto written = write_file_durably(job_dir(lease.job_id) / chunk_file(chunk.index), chunk.body);
  if (!written) return fail(io_error(written.error().message()));
  Transaction transaction(db_);
  if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
  Statement insert(db_, "INSERT OR REPLACE INTO chunks (job_id, idx, plan_total, audio_seconds) VALUES (?, ?, ?, ?)");
  insert.bind(1, lease.job_id)
      .bind(2, static_cast<std::int64_t>(chunk.index))
      .bind(3, static_cast<std::int64_t>(chunk.plan_total))
      .bind(4, chunk.audio_seconds);
  if (insert.step() != SQLITE_DONE) return fail(io_error(insert.error()));
  auto updated = write_progress(lease, progress);
  if (!updated) return updated;
  return transaction.commit();
}

StoreResult<std::vector<ChunkResult>> SqliteJobStore::chunks(std::string_view id) {
  std::vector<ChunkResult> out;
  {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT idx, plan_total, audio_seconds FROM chunks WHERE job_id = ? ORDER BY idx");
    select.bind(1, id);
    int rc;
    while ((rc = select.step()) == SQLITE_ROW)
      out.push_back({static_cast<std::uint64_t>(select.integer(0)), static_cast<std::uint64_t>(select.integer(1)),
                     select.real(2), {}});
    if (rc != SQLITE_DONE) return fail(io_error(select.error()));
  }
  for (auto& chunk : out) {
    auto body = read_small_file(job_dir(id) / chunk_file(chunk.index));
    // A job deleted meanwhile has no chunks any more.
    if (!body) return fail(not_found());
    chunk.body = std::move(*body);
  }
  return out;
}

StoreResult<void> SqliteJobStore::succeed(const Lease& lease, const std::vector<NamedResult>& results) {
  std::lock_guard lock(mutex_);
  auto held = check_lease(lease);
  if (!held) return held;
  for (const auto& result : results) {
    auto written = write_file_durably(job_dir(lease.job_id) / result_file(result.name), result.body);
    if (!written) return fail(io_error(written.error().message()));
  }
  Transaction transaction(db_);
  if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
  for (const auto& result : results) {
    Statement insert(db_, "INSERT OR REPLACE INTO results (job_id, name) VALUES (?, ?)");
    insert.bind(1, lease.job_id).bind(2, result.name);
    if (insert.step() != SQLITE_DONE) return fail(io_error(insert.error()));
  }
  Statement update(db_,
                   "UPDATE jobs SET status = 'succeeded', stage = 'done', finished_at = ?, worker = NULL, "
                   "lease_until = 0, version = version + 1 WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, now_ms()).bind(2, lease.job_id).bind(3, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  auto committed = transaction.commit();
  if (committed) drop_inputs(lease.job_id);
  return committed;
}

StoreResult<void> SqliteJobStore::fail_job(const Lease& lease, const JobFailure& failure) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE jobs SET status = 'failed', finished_at = ?, error_status = ?, error_message = ?, "
                   "worker = NULL, lease_until = 0, version = version + 1 "
                   "WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, now_ms())
      .bind(2, static_cast<std::int64_t>(failure.status))
      .bind(3, failure.message)
      .bind(4, lease.job_id)
      .bind(5, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  drop_inputs(lease.job_id);
  return {};
}

void SqliteJobStore::drop_inputs(std::string_view id) {
  std::vector<std::string> files;
  {
    Statement upload(db_, "SELECT upload_name FROM jobs WHERE id = ?");
    upload.bind(1, id);
    if (upload.step() == SQLITE_ROW) files.push_back(upload.text(0));
    Statement clips(db_, "SELECT idx, suffix FROM reference_clips WHERE job_id = ?");
    clips.bind(1, id);
    while (clips.step() == SQLITE_ROW) files.push_back(reference_file(clips.integer(0), clips.text(1)));
  }
  // The rows go first: a file left by a crash here is removed with the job.
  Statement forget(db_, "DELETE FROM reference_clips WHERE job_id = ?");
  forget.bind(1, id);
  if (forget.step() != SQLITE_DONE) return;
  std::error_code ec;
  for (const auto& file : files) fs::remove(job_dir(id) / file, ec);
}

StoreResult<void> SqliteJobStore::release(const Lease& lease) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE jobs SET lease_until = 0, worker = NULL, version = version + 1 "
                   "WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, lease.job_id).bind(2, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  return {};
}

StoreResult<void> SqliteJobStore::export_result(std::string_view id, std::string_view name,
                                                const fs::path& destination) {
  {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT 1 FROM results JOIN jobs ON jobs.id = results.job_id "
                     "WHERE results.job_id = ? AND results.name = ? AND jobs.status = 'succeeded'");
    select.bind(1, id).bind(2, name);
    if (select.step() != SQLITE_ROW) return fail(not_found());
  }
  auto copied = link_or_copy(job_dir(id) / result_file(name), destination);
  if (!copied) return fail(not_found());
  return {};
}

StoreResult<JobRecord> SqliteJobStore::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE jobs SET status = 'canceled', finished_at = ?, worker = NULL, lease_until = 0, "
                   "version = version + 1 WHERE id = ? AND status IN ('queued', 'running')");
  update.bind(1, now_ms()).bind(2, id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  return get_locked(id);
}

StoreResult<void> SqliteJobStore::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
  for (const char* sql : {"DELETE FROM chunks WHERE job_id = ?", "DELETE FROM results WHERE job_id = ?",
                          "DELETE FROM reference_clips WHERE job_id = ?", "DELETE FROM jobs WHERE id = ?"}) {
    Statement remove(db_, sql);
    remove.bind(1, id);
    if (remove.step() != SQLITE_DONE) return fail(io_error(remove.error()));
  }
  auto committed = transaction.commit();
  if (!committed) return committed;
  // The record is gone first: a crash here leaves a directory that the next
  // start removes.
  std::error_code ec;
  fs::remove_all(job_dir(id), ec);
  if (ec) return fail(io_error(ec.message()));
  return {};
}

StoreResult<std::vector<std::string>> SqliteJobStore::finished_before(TimeMs cutoff, std::size_t limit) {
  std::lock_guard lock(mutex_);
  Statement select(db_,
                   "SELECT id FROM jobs WHERE status IN ('succeeded', 'failed', 'canceled') AND finished_at < ? "
                   "ORDER BY finished_at LIMIT ?");
  select.bind(1, cutoff).bind(2, static_cast<std::int64_t>(limit));
  std::vector<std::string> ids;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) ids.push_back(select.text(0));
  if (rc != SQLITE_DONE) return fail(io_error(select.error()));
  return ids;
}

std::optional<std::uint64_t> SqliteJobStore::free_bytes() {
  struct statvfs info {};
  if (::statvfs(data_dir_.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace orvella::jobs
