/*
 * Keeps jobs for one process in a SQLite database inside the data directory. Each job's upload,
 * reference clips, chunk bodies and results are files in its own directory under jobs/. open takes
 * an exclusive file lock on the directory, checks and migrates the database, frees leases left by
 * the previous process and moves job directories without a row aside. Public methods take mutex_
 * around their database work; large file writes and reads run outside it, a file is written before
 * the row naming it commits and removed after its row is gone. A worker's writes go through
 * conditional statements that match only while the job is running under that worker.
 */
#include "src/app/jobs/sqlite_job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "src/app/jobs/job_files.h"
#include "src/app/jobs/job_id.h"

namespace orvella::jobs {
namespace {

namespace fs = std::filesystem;

// Chunk bodies, results and clips live as files; these tables hold only their indexes and names,
// so rows stay small. A lease_until of 0 counts as long past in every claim's comparison.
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

// read_record reads these by position, so a new column goes at the end here and is read at the
// next index there.
constexpr const char* RECORD_COLUMNS =
    "id, task, status, stage, audio_seconds, audio_seconds_done, chunks_total, chunks_done, options, file_name, "
    "upload_bytes, created_at, started_at, finished_at, error_status, error_message, version, attempts, owner";

StoreError io_error(std::string message) { return {StoreError::Kind::Io, std::move(message)}; }
// A submission that met a full disk, in a file or in the database, is
// refused as such: the client may try again once there is room.
StoreError submit_error(sqlite3* db, const std::error_code& file_error) {
  // A file error decides by its own code. Without one, the database's last error decides, by the
  // primary code in the low byte of the extended code.
  const bool full = file_error ? file_error == std::errc::no_space_on_device
                               : (sqlite3_errcode(db) & 0xff) == SQLITE_FULL;
  std::string message = file_error ? file_error.message() : sqlite3_errmsg(db);
  return {full ? StoreError::Kind::NoSpace : StoreError::Kind::Io, std::move(message)};
}
StoreError not_found() { return {StoreError::Kind::NotFound, "No such job"}; }
StoreError lease_lost() { return {StoreError::Kind::LeaseLost, "The job is no longer held by this worker"}; }

// One prepared statement, finalised on every path.
class Statement {
 public:
  // A statement that fails to prepare leaves stmt_ null. step then returns SQLITE_ERROR and
  // error() gives the database's message, so callers need only check step's result.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the viewed string may end before step runs.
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
  // Takes the column's byte count rather than reading to a terminator, so text holding zero bytes
  // comes back whole. A NULL column reads as an empty string.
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

// Runs one or more semicolon-separated statements. A full disk becomes NoSpace so callers can tell
// it from other failures.
StoreResult<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "unknown database error";
    sqlite3_free(message);
    if ((sqlite3_errcode(db) & 0xff) == SQLITE_FULL) return fail(StoreError{StoreError::Kind::NoSpace, text});
    return fail(io_error(text));
  }
  return {};
}

// A transaction rolled back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at the start, so a transaction that reads and then writes
  // cannot fail halfway because another connection wrote first. Waits for that lock follow the
  // busy timeout set in open.
  explicit Transaction(sqlite3* db) : db_(db) { begun_ = static_cast<bool>(exec(db, "BEGIN IMMEDIATE")); }
  ~Transaction() {
    if (begun_ && !done_) (void)exec(db_, "ROLLBACK");
  }
  bool begun() const { return begun_; }
  StoreResult<void> commit() {
    // Set before the commit, so the destructor never issues a second ROLLBACK after the one below.
    done_ = true;
    auto committed = exec(db_, "COMMIT");
    // A commit that failed (a full disk) leaves the transaction open; the
    // connection takes no other until it is rolled back.
    if (!committed) (void)exec(db_, "ROLLBACK");
    return committed;
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

// An unreadable task, status or stage falls back to a fixed value rather than failing the read;
// for example, an unknown status shows the job as Failed.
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
  // A failure exists only when error_status is set; its message is read alongside.
  if (!row.is_null(14))
    record.failure = JobFailure{static_cast<unsigned>(row.integer(14)), row.text(15)};
  record.version = static_cast<std::uint64_t>(row.integer(16));
  record.attempts = static_cast<std::uint32_t>(row.integer(17));
  record.owner = row.text(18);
  return record;
}

std::string chunk_file(std::uint64_t index) { return fmt::format("chunk-{}.json", index); }
std::string result_file(std::string_view name) { return fmt::format("result-{}", name); }
// Example: index 0 with suffix ".wav" gives reference-0.wav. The suffix is kept in the clip's row,
// so the name can be rebuilt later.
std::string reference_file(std::int64_t index, std::string_view suffix) {
  return fmt::format("reference-{}{}", index, suffix);
}

// Each step takes the schema from the version of its index to the next;
// PRAGMA user_version records how many have run. The first creates the
// tables only where they are missing, so a database made before versioning
// (user_version 0, the same tables) takes it unchanged.
constexpr const char* MIGRATIONS[] = {
    SCHEMA,
    "ALTER TABLE jobs ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0",
    // Jobs made before owners are owned by nobody: seen only by keys that
    // see every job.
    "ALTER TABLE jobs ADD COLUMN owner TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX IF NOT EXISTS jobs_owner ON jobs(owner, status, seq)",
};
// The number of steps, which is the user_version of a fully migrated database: 3 here.
constexpr std::int64_t SCHEMA_VERSION = std::size(MIGRATIONS);

constexpr std::string_view STORE_LOG_TARGET = "orvella::jobs";
// Where job directories without a readable record go: kept for the operator
// to look at, never deleted by the server.
constexpr std::string_view ORPHANS_DIR = "orphans";

// Masks off the extended part of the code, so every variant of corruption or not-a-database
// counts.
bool is_damage(int code) {
  code &= 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string damaged(const fs::path& db_path, std::string_view why) {
  return fmt::format(
      "the job database {} is damaged ({}); the server does not start on it, so that no job is lost. "
      "Recover it as docs/operating.md says under \"A damaged job store\"",
      db_path.string(), why);
}

// The first problem PRAGMA quick_check finds; nullopt when it finds none.
std::optional<std::string> quick_check(sqlite3* db) {
  // quick_check(1) stops at the first problem found. A step that fails is itself reported as the
  // problem, so a file that cannot be checked is refused too.
  Statement check(db, "PRAGMA quick_check(1)");
  int rc = check.step();
  if (rc != SQLITE_ROW) return check.error();
  auto verdict = check.text(0);
  if (verdict != "ok") return verdict;
  return std::nullopt;
}

// True when the database file says it is in WAL mode (header bytes 18 and
// 19 are 2) but its log is not beside it. The store keeps its log after a
// clean close, so the rows written since the last checkpoint went with it.
bool lost_its_wal(const fs::path& db_path) {
  std::ifstream in(db_path, std::ios::binary);
  char header[20];
  // A file shorter than the header, as a new or empty one is, never counts as having lost its log.
  if (!in.read(header, sizeof header)) return false;
  std::error_code ec;
  return header[18] == 2 && header[19] == 2 && !fs::exists(fs::path(db_path.string() + "-wal"), ec);
}

// Each step commits together with its user_version update, so an interrupted migration leaves the
// version at the last finished step. Example: user_version 1 runs the attempts step and then the
// owner step, ending at 3.
StoreResult<void> migrate(sqlite3* db) {
  std::int64_t version = 0;
  {
    Statement read(db, "PRAGMA user_version");
    if (read.step() != SQLITE_ROW) return fail(io_error(read.error()));
    version = read.integer(0);
  }
  // A newer database is refused before anything is written to it.
  if (version > SCHEMA_VERSION)
    return fail(io_error(fmt::format("its schema version {} is newer than this server's ({}); run a newer server",
                                     version, SCHEMA_VERSION)));
  for (; version < SCHEMA_VERSION; ++version) {
    Transaction transaction(db);
    if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db)));
    auto stepped = exec(db, MIGRATIONS[version]);
    // Returning here destroys the Transaction, which rolls the step back.
    if (!stepped) return stepped;
    // A pragma takes no bound value.
    auto recorded = exec(db, fmt::format("PRAGMA user_version = {}", version + 1).c_str());
    if (!recorded) return recorded;
    auto committed = transaction.commit();
    if (!committed) return committed;
  }
  return {};
}

// Moves a job directory that has no record into the orphans directory, under
// its own name (with a number when that is taken); logged either way.
void move_aside(const fs::path& data_dir, const fs::path& dir, const fs::path& db_path) {
  std::error_code ec;
  const auto orphans = data_dir / ORPHANS_DIR;
  fs::create_directories(orphans, ec);
  const auto name = dir.filename().string();
  auto target = orphans / name;
  // Example: when orphans/abc and orphans/abc.1 both exist, the directory becomes orphans/abc.2.
  for (int n = 1; fs::exists(target, ec); ++n) target = orphans / fmt::format("{}.{}", name, n);
  // A failed move leaves the directory where it is and is only logged, so the start goes on.
  fs::rename(dir, target, ec);
  if (ec)
    log::error(STORE_LOG_TARGET, "Job directory {} has no record in {} and could not be moved to {}: {}; left as it is",
               dir.string(), db_path.string(), target.string(), ec.message());
  else
    log::warn(STORE_LOG_TARGET, "Job directory {} has no record in {}: moved to {}", dir.string(), db_path.string(),
              target.string());
}

}  // namespace

// Takes ownership of both handles; the destructor closes them.
SqliteJobStore::SqliteJobStore(fs::path data_dir, sqlite3* db, int lock_fd)
    : data_dir_(std::move(data_dir)), db_(db), lock_fd_(lock_fd) {}

// Closing the descriptor releases the flock, so another process may then open the directory.
SqliteJobStore::~SqliteJobStore() {
  sqlite3_close(db_);
  ::close(lock_fd_);
}

// Each step relies on the one before: the exclusive lock comes first so no other process touches
// the files, and the damage check precedes every write. Migration comes next, then the lease
// release and the sweep of directories without rows.
Result<std::unique_ptr<SqliteJobStore>, std::string> SqliteJobStore::open(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir / "jobs", ec);
  if (ec) return fail(fmt::format("cannot create the data directory {}: {}", data_dir.string(), ec.message()));
  // Writability is checked by creating the lock file.
  const auto lock_path = data_dir / "jobs.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    return fail(fmt::format("the data directory {} is not writable: {}", data_dir.string(), std::strerror(errno)));
  // LOCK_NB makes a second process fail at once instead of waiting for the first to exit.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    return fail(fmt::format("the data directory {} is in use by another process", data_dir.string()));
  }
  sqlite3* db = nullptr;
  const auto db_path = data_dir / "jobs.sqlite3";
  // Checked before the database is opened and switched to WAL, either of which may create a new
  // log beside it and hide the loss.
  const bool wal_missing = lost_its_wal(db_path);
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A null handle means SQLite could not allocate one; otherwise the handle holds the message
    // and must still be closed.
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    ::close(lock_fd);
    return fail(fmt::format("cannot open the job database {}: {}", db_path.string(), message));
  }
  // From here the store owns db and lock_fd, so every early return below closes both through its
  // destructor.
  std::unique_ptr<SqliteJobStore> store(new SqliteJobStore(data_dir, db, lock_fd));
  // A statement meeting a lock held by another connection retries for up to 5 seconds before
  // failing busy.
  sqlite3_busy_timeout(db, 5000);
  // The log stays beside the database after a clean close too, so that one
  // missing at the next start means it was lost (lost_its_wal).
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // An error after opening is reported as damage when the last extended code is a corruption code,
  // and as a plain failure to use the database otherwise.
  const auto unusable = [&](std::string_view why) {
    return is_damage(sqlite3_extended_errcode(db)) ? damaged(db_path, why)
                                                   : fmt::format("cannot use the job database {}: {}",
                                                                 db_path.string(), why);
  };
  // synchronous=FULL syncs the log at each commit, so a committed job survives a power loss.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL"}) {
    auto done = exec(db, sql);
    if (!done) return fail(unusable(done.error().message));
  }
  if (wal_missing)
    log::warn(STORE_LOG_TARGET,
              "The job database {} was left by a process that stopped without closing it, but its write-ahead "
              "log {}-wal is missing: the changes kept only there are lost (was the database copied without "
              "it?). Job directories that lost their record are moved to {}",
              db_path.string(), db_path.string(), (data_dir / ORPHANS_DIR).string());
  // A damaged file is read only to be refused: any write or clean-up on it
  // could turn a readable job into a lost one.
  auto problem = quick_check(db);
  if (problem) return fail(damaged(db_path, *problem));
  auto migrated = migrate(db);
  if (!migrated) return fail(unusable(migrated.error().message));
  // The previous process's workers are gone: their jobs are claimable again,
  // after their backoff counted from now.
  // A lease ends when its time is past: one ending now, in the millisecond
  // the next claim may come in, is set just before it.
  auto released = exec(db, fmt::format("UPDATE jobs SET lease_until = MIN(lease_until, {} - 1), worker = NULL "
                                       "WHERE status = 'running'",
                                       now_ms())
                               .c_str());
  if (!released) return fail(unusable(released.error().message));
  // Directories of submissions that never got their record, or whose record
  // was lost. A read that fails is not "no record": the start fails instead.
  std::set<std::string> known;
  {
    // Every id is read before the directories are listed, and a failed read fails the start rather
    // than sending directories aside.
    Statement ids(db, "SELECT id FROM jobs");
    int rc;
    while ((rc = ids.step()) == SQLITE_ROW) known.insert(ids.text(0));
    if (rc != SQLITE_DONE) return fail(unusable(ids.error()));
  }
  // A listing error ends the loop with ec set and nothing moved.
  for (const auto& entry : fs::directory_iterator(data_dir / "jobs", ec)) {
    auto name = entry.path().filename().string();
    // Any entry under jobs/ whose name is no known id, plain files included, is moved aside.
    if (!known.count(name)) move_aside(data_dir, entry.path(), db_path);
  }
  return store;
}

fs::path SqliteJobStore::job_dir(std::string_view id) const { return data_dir_ / "jobs" / std::string(id); }

StoreResult<JobRecord> SqliteJobStore::submit(NewJob job, std::size_t max_queued) {
  // The files go into place before the lock is taken: moving a large upload
  // across file systems takes as long as the disk needs, and every other
  // caller of the store would wait for it. The job's directory is its own
  // until its row commits.
  auto id = new_job_id();
  if (!id) return fail(io_error(id.error().message()));
  const auto dir = job_dir(*id);
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return fail(io_error(ec.message()));
  // Example: suffix ".flac" gives upload.flac. The name is stored in the row, so export_upload and
  // drop_inputs find the file later.
  const std::string upload_name = "upload" + job.upload_suffix;
  auto moved = move_file_durably(job.upload, dir / upload_name);
  if (!moved) {
    // Every failure before the row commits removes the whole directory, so a refused submission
    // leaves no directory behind.
    fs::remove_all(dir, ec);
    return fail(submit_error(db_, moved.error()));
  }
  // The clips are on the disk before the rows that name them commit.
  for (std::size_t i = 0; i < job.references.size(); ++i) {
    const auto& clip = job.references[i];
    auto written = write_file_durably(dir / reference_file(static_cast<std::int64_t>(i), clip.suffix), clip.audio);
    if (!written) {
      fs::remove_all(dir, ec);
      return fail(submit_error(db_, written.error()));
    }
  }
  std::unique_lock lock(mutex_);
  auto inserted = [&]() -> StoreResult<void> {
    Transaction transaction(db_);
    if (!transaction.begun()) return fail(submit_error(db_, {}));
    // A limit of 0 means none. The count runs inside the write transaction, so two submissions
    // cannot both take the last place: with max_queued 100 and 100 queued, the next one is
    // refused.
    if (max_queued > 0) {
      Statement count(db_, "SELECT COUNT(*) FROM jobs WHERE status = 'queued'");
      if (count.step() != SQLITE_ROW) return fail(io_error(count.error()));
      if (static_cast<std::size_t>(count.integer(0)) >= max_queued)
        return fail(StoreError{StoreError::Kind::QueueFull, "Too many jobs are queued"});
    }
    // The same rule for one owner's share, refused with the message OWNER_SHARE_FULL.
    if (job.max_queued_for_owner > 0) {
      Statement count(db_, "SELECT COUNT(*) FROM jobs WHERE status = 'queued' AND owner = ?");
      count.bind(1, job.owner);
      if (count.step() != SQLITE_ROW) return fail(io_error(count.error()));
      if (static_cast<std::size_t>(count.integer(0)) >= job.max_queued_for_owner)
        return fail(StoreError{StoreError::Kind::QueueFull, std::string(OWNER_SHARE_FULL)});
    }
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
    if (insert.step() != SQLITE_DONE) return fail(submit_error(db_, {}));
    for (std::size_t i = 0; i < job.references.size(); ++i) {
      Statement clip(db_, "INSERT INTO reference_clips (job_id, idx, suffix) VALUES (?, ?, ?)");
      clip.bind(1, *id).bind(2, static_cast<std::int64_t>(i)).bind(3, job.references[i].suffix);
      if (clip.step() != SQLITE_DONE) return fail(submit_error(db_, {}));
    }
    return transaction.commit();
  }();
  // The directory goes after the lock is released, since it may hold a large upload.
  if (!inserted) {
    lock.unlock();
    fs::remove_all(dir, ec);
    return fail(inserted.error());
  }
  // Read back under the same lock, so the caller sees the stored defaults and creation time.
  return get_locked(*id);
}

StoreResult<JobRecord> SqliteJobStore::get_locked(std::string_view id) {
  Statement select(db_, fmt::format("SELECT {} FROM jobs WHERE id = ?", RECORD_COLUMNS).c_str());
  select.bind(1, id);
  int rc = select.step();
  // No row is NotFound; any other result of step is an Io error.
  if (rc == SQLITE_DONE) return fail(not_found());
  if (rc != SQLITE_ROW) return fail(io_error(select.error()));
  return read_record(select);
}

StoreResult<JobRecord> SqliteJobStore::get(std::string_view id) {
  std::lock_guard lock(mutex_);
  return get_locked(id);
}

// Pages run newest first by seq. Without after, a page starts at the newest job; otherwise it
// starts just below the named job.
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
    // An after that names no job, or another owner's job, fails NotFound.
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
  // One row beyond the limit is fetched to tell whether another page exists: with limit 20, a 21st
  // row is dropped and has_more set.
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

// Takes the oldest claimable job, meaning a queued one or a running one whose lease plus backoff
// has passed. The pick and the take share one write transaction, so two claims never take the same
// job.
StoreResult<std::optional<Claim>> SqliteJobStore::claim(std::string_view worker_id, std::chrono::milliseconds lease) {
  std::lock_guard lock(mutex_);
  const auto now = now_ms();
  Transaction transaction(db_);
  if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
  // The backoff doubles with each run after the first two. With attempts of 0 or 1 the lease need
  // only have ended, 2 adds ATTEMPT_BACKOFF, 3 adds twice it, and from 10 on it stays at 256 times
  // it. A queued job matches whatever its lease.
  Statement pick(db_,
                 "SELECT id FROM jobs WHERE status = 'queued' OR (status = 'running' AND lease_until + "
                 "CASE WHEN attempts <= 1 THEN 0 ELSE (? << MIN(attempts - 2, 8)) END < ?) "
                 "ORDER BY seq LIMIT 1");
  pick.bind(1, static_cast<std::int64_t>(ATTEMPT_BACKOFF.count())).bind(2, now);
  int rc = pick.step();
  if (rc == SQLITE_DONE) return std::optional<Claim>{};
  if (rc != SQLITE_ROW) return fail(io_error(pick.error()));
  const std::string id = pick.text(0);
  const TimeMs until = now + lease.count();
  // started_at keeps the first run's time. stage moves from queued to preparing only on the first
  // run, so a re-run keeps the stage it reached, and attempts counts this run.
  Statement take(db_,
                 "UPDATE jobs SET status = 'running', worker = ?, lease_until = ?, "
                 "started_at = COALESCE(started_at, ?), "
                 "stage = CASE WHEN stage = 'queued' THEN 'preparing' ELSE stage END, version = version + 1, "
                 "attempts = attempts + 1 WHERE id = ?");
  take.bind(1, worker_id).bind(2, until).bind(3, now).bind(4, id);
  if (take.step() != SQLITE_DONE) return fail(io_error(take.error()));
  auto committed = transaction.commit();
  if (!committed) return fail(committed.error());
  // Read after the commit, so the record shows the new version and lease.
  auto record = get_locked(id);
  if (!record) return fail(record.error());
  return std::optional<Claim>{Claim{std::move(*record), Lease{id, std::string(worker_id), until}}};
}

// Matches on status and worker only. Callers hold mutex_.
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
  // The new end counts from now, not from the old end.
  const TimeMs until = now_ms() + duration.count();
  Statement update(db_, "UPDATE jobs SET lease_until = ? WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, until).bind(2, lease.job_id).bind(3, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  // No changed row means the job no longer runs under this worker: it was canceled, finished, or
  // claimed by another worker after the lease ran out.
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  return Lease{lease.job_id, lease.worker_id, until};
}

// The name is read under the lock and the file linked or copied outside it, so a large upload
// holds up no other caller.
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
    // Checked first, so a job without clips gives an empty list while an unknown id gives
    // NotFound.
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

// Callers hold mutex_. put_chunk calls it inside its transaction, so the chunk row and the
// progress commit together or not at all.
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

// The lease is checked before the file write, so a lost job is spared the write. write_progress
// checks it again inside the transaction, so a lease lost during the write rolls back the chunk
// row.
StoreResult<void> SqliteJobStore::put_chunk(const Lease& lease, const ChunkResult& chunk,
                                            const JobProgress& progress) {
  {
    std::lock_guard lock(mutex_);
    auto held = check_lease(lease);
    if (!held) return held;
  }
  // Written outside the lock; the row that names it commits only while the
  // lease is still held.
  auto written = write_file_durably(job_dir(lease.job_id) / chunk_file(chunk.index), chunk.body);
  if (!written) return fail(io_error(written.error().message()));
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
  // A chunk sent again by a later run replaces its row, just as its file was overwritten.
  Statement insert(db_, "INSERT OR REPLACE INTO chunks (job_id, idx, plan_total, audio_seconds) VALUES (?, ?, ?, ?)");
  insert.bind(1, lease.job_id)
      .bind(2, static_cast<std::int64_t>(chunk.index))
      .bind(3, static_cast<std::int64_t>(chunk.plan_total))
      .bind(4, chunk.audio_seconds);
  if (insert.step() != SQLITE_DONE) return fail(io_error(insert.error()));
  // A kept chunk sets attempts to 1, this run alone, so the backoff starts over once a job makes
  // progress.
  Statement moved_on(db_, "UPDATE jobs SET attempts = 1 WHERE id = ?");
  moved_on.bind(1, lease.job_id);
  if (moved_on.step() != SQLITE_DONE) return fail(io_error(moved_on.error()));
  auto updated = write_progress(lease, progress);
  if (!updated) return updated;
  return transaction.commit();
}

StoreResult<std::vector<ChunkResult>> SqliteJobStore::chunks_from(std::string_view id, std::uint64_t first) {
  std::vector<ChunkResult> out;
  {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT idx, plan_total, audio_seconds FROM chunks WHERE job_id = ? AND idx >= ? ORDER BY idx");
    select.bind(1, id).bind(2, static_cast<std::int64_t>(first));
    int rc;
    while ((rc = select.step()) == SQLITE_ROW)
      out.push_back({static_cast<std::uint64_t>(select.integer(0)), static_cast<std::uint64_t>(select.integer(1)),
                     select.real(2), {}});
    if (rc != SQLITE_DONE) return fail(io_error(select.error()));
  }
  // Bodies are read outside the lock after the rows. A missing file means the job went away
  // between the two reads.
  for (auto& chunk : out) {
    auto body = read_small_file(job_dir(id) / chunk_file(chunk.index));
    // A job deleted meanwhile has no chunks any more.
    if (!body) return fail(not_found());
    chunk.body = std::move(*body);
  }
  return out;
}

// Results are written as files first. One transaction then names them by rows and marks the job
// succeeded, matching only while this worker holds the job.
StoreResult<void> SqliteJobStore::succeed(const Lease& lease, const std::vector<NamedResult>& results) {
  {
    std::lock_guard lock(mutex_);
    auto held = check_lease(lease);
    if (!held) return held;
  }
  for (const auto& result : results) {
    auto written = write_file_durably(job_dir(lease.job_id) / result_file(result.name), result.body);
    if (!written) return fail(io_error(written.error().message()));
  }
  std::unique_lock lock(mutex_);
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
  if (!committed) return committed;
  // The upload and clips are no longer needed once the job has finished. Their rows go under the
  // lock, and the files after it is released.
  auto unneeded = drop_inputs(lease.job_id);
  lock.unlock();
  remove_files(unneeded);
  return committed;
}

StoreResult<void> SqliteJobStore::fail_job(const Lease& lease, const JobFailure& failure) {
  std::unique_lock lock(mutex_);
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
  // The same clean-up as in succeed, after the conditional update has confirmed the lease.
  auto unneeded = drop_inputs(lease.job_id);
  lock.unlock();
  remove_files(unneeded);
  return {};
}

// Collects the upload and clip paths, deletes the clip rows and returns the paths for the caller
// to remove outside the lock. The upload's row stays; only its file goes.
std::vector<fs::path> SqliteJobStore::drop_inputs(std::string_view id) {
  std::vector<fs::path> files;
  {
    Statement upload(db_, "SELECT upload_name FROM jobs WHERE id = ?");
    upload.bind(1, id);
    if (upload.step() == SQLITE_ROW) files.push_back(job_dir(id) / upload.text(0));
    Statement clips(db_, "SELECT idx, suffix FROM reference_clips WHERE job_id = ?");
    clips.bind(1, id);
    while (clips.step() == SQLITE_ROW) files.push_back(job_dir(id) / reference_file(clips.integer(0), clips.text(1)));
  }
  // The rows go first: a file left by a crash here is removed with the job.
  Statement forget(db_, "DELETE FROM reference_clips WHERE job_id = ?");
  forget.bind(1, id);
  // If the rows cannot be deleted, no path is returned, so no row is left naming a removed file.
  if (forget.step() != SQLITE_DONE) return {};
  return files;
}

void SqliteJobStore::remove_files(const std::vector<fs::path>& files) {
  std::error_code ec;
  // Errors are ignored: a file already gone is the wanted outcome.
  for (const auto& file : files) fs::remove(file, ec);
}

// Gives the job back without counting the run. attempts drops by one (not below 0) and lease_until
// becomes 0, so the next claim may take the job at once.
StoreResult<void> SqliteJobStore::release(const Lease& lease) {
  std::lock_guard lock(mutex_);
  Statement update(db_,
                   "UPDATE jobs SET lease_until = 0, worker = NULL, version = version + 1, "
                   "attempts = MAX(attempts - 1, 0) WHERE id = ? AND status = 'running' AND worker = ?");
  update.bind(1, lease.job_id).bind(2, lease.worker_id);
  if (update.step() != SQLITE_DONE) return fail(io_error(update.error()));
  if (sqlite3_changes(db_) == 0) return fail(lease_lost());
  return {};
}

// Serves only a succeeded job with a result row of that name; a missing file also reads as
// NotFound.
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

// Cancels a queued or running job. A job already finished is returned unchanged, and an unknown id
// fails NotFound through get_locked. The worker that held a canceled job fails LeaseLost at its
// next conditional write.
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
  {
    std::lock_guard lock(mutex_);
    Transaction transaction(db_);
    if (!transaction.begun()) return fail(io_error(sqlite3_errmsg(db_)));
    // Dependent rows go first and the job's row last, all in one transaction.
    for (const char* sql : {"DELETE FROM chunks WHERE job_id = ?", "DELETE FROM results WHERE job_id = ?",
                            "DELETE FROM reference_clips WHERE job_id = ?", "DELETE FROM jobs WHERE id = ?"}) {
      Statement remove(db_, sql);
      remove.bind(1, id);
      if (remove.step() != SQLITE_DONE) return fail(io_error(remove.error()));
    }
    // The job's row goes last: none means another removal came first.
    if (sqlite3_changes(db_) == 0) return fail(not_found());
    auto committed = transaction.commit();
    if (!committed) return committed;
  }
  // The record is gone first: a crash here leaves a directory that the next
  // start moves aside. Its files go outside the lock (an upload may be large),
  // so a worker of the job may still be writing a chunk file into it, which
  // makes one pass end with "Directory not empty": the job is deleted all the
  // same, and a few more passes take what was written meanwhile.
  std::error_code ec;
  // Up to 5 passes 20 ms apart, about 100 ms in all; a directory still there after them is only
  // logged.
  for (int pass = 0; pass < 5; ++pass) {
    ec.clear();
    fs::remove_all(job_dir(id), ec);
    if (!ec) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  log::warn(STORE_LOG_TARGET, "Job {} is deleted, but its directory {} could not be removed: {}", id,
            job_dir(id).string(), ec.message());
  return {};
}

// Oldest finished first, at most limit ids; queued and running jobs never appear.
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
  // f_bavail counts the blocks free to unprivileged processes, in units of f_frsize.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace orvella::jobs
