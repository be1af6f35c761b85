// The embedded job store: the store contract, and what is its own: reopening
// a data directory (leases of the earlier process end, leftovers of a crashed
// submission are moved aside), schema versions, one process per directory,
// and crafted file names.

#include "src/app/jobs/sqlite_job_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <list>
#include <optional>

#include "tests/service/job_store_contract.h"

namespace orvella::jobs::testing {
namespace {

namespace fs = std::filesystem;

// A factory for the shared contract suite: each fresh() call opens a store in its own new scratch
// directory, so no two stores it hands out share a data directory, which open refuses while one is
// still held (see OneProcessPerDataDirectory).
class SqliteStores : public JobStoreFactory {
 public:
  std::shared_ptr<JobStore> fresh() override {
    // std::list keeps each ScratchDir at a fixed address as more are appended, so the directory
    // behind a store already handed out stays valid; the directories live as long as the factory
    // does.
    auto& dir = dirs_.emplace_back();
    auto store = SqliteJobStore::open(dir.path() / "data");
    // The ternary avoids calling error() on a successful result while still printing the reason
    // when opening fails.
    EXPECT_TRUE(store) << (store ? "" : store.error());
    // The store held in the result is moved into the shared_ptr the contract interface returns.
    return std::shared_ptr<JobStore>(std::move(*store));
  }

 private:
  std::list<orvella::testing::ScratchDir> dirs_;
};

// The one factory object is the parameter of every JobStoreContract test in this instantiation, so
// the scratch directories it creates build up across those tests.
INSTANTIATE_TEST_SUITE_P(Sqlite, JobStoreContract, ::testing::Values(std::make_shared<SqliteStores>()));

// Writes a five-byte upload and submits it as an inference job; the 5 in the request matches those
// bytes, and the suffix ends both the file name and the stored upload's name
// (UploadKeepsItsExtensionInsideTheJobDirectory checks for "upload.MP3").
JobRecord submit_to(JobStore& store, const fs::path& upload_dir, std::string suffix = ".wav") {
  auto upload = upload_dir / "upload.bin";
  std::ofstream(upload) << "bytes";
  auto record = store.submit({JobTask::Inference, "{}", "talk" + suffix, upload, 5, suffix}, 0);
  EXPECT_TRUE(record);
  return *record;
}

// The first store claims the job under an hour-long lease and records one chunk, then is dropped
// at the end of the block, so the job is left running when the directory is opened again.
TEST(SqliteJobStore, ReopenedDirectoryResumesRunningJobsAndMovesUnrecordedOnesAside) {
  orvella::testing::ScratchDir dir;
  const auto data = dir.path() / "data";
  std::string running_id;
  {
    auto store = SqliteJobStore::open(data);
    ASSERT_TRUE(store) << store.error();
    submit_to(**store, dir.path());
    auto claimed = (*store)->claim("gone", std::chrono::hours(1));
    ASSERT_TRUE(claimed && *claimed);
    running_id = (*claimed)->job.id;
    // One chunk of a two-chunk plan is stored together with progress, so after reopening
    // chunks_done reads 1 and exactly one chunk is kept.
    ASSERT_TRUE((*store)->put_chunk((*claimed)->lease, {0, 2, 20.0, "{}"}, {JobStage::Transcribing, 20, 10, 2, 1}));
  }
  // A submission that crashed before its record was written.
  fs::create_directories(data / "jobs" / "BBBBBBBBBBBBBBBBBBBBBB");
  // No row in the database names this directory, so opening has to treat it as a leftover.
  std::ofstream(data / "jobs" / "BBBBBBBBBBBBBBBBBBBBBB" / "upload.wav") << "orphan";

  auto store = SqliteJobStore::open(data);
  ASSERT_TRUE(store) << store.error();
  // Opening moves the leftover instead of deleting it: the job directory is gone and its file sits
  // under orphans/ with the same directory name.
  EXPECT_FALSE(fs::exists(data / "jobs" / "BBBBBBBBBBBBBBBBBBBBBB"));
  EXPECT_TRUE(fs::exists(data / "orphans" / "BBBBBBBBBBBBBBBBBBBBBB" / "upload.wav"));
  // The hour-long lease of the earlier process is over at once.
  auto claimed = (*store)->claim("new", std::chrono::seconds(60));
  ASSERT_TRUE(claimed && *claimed);
  // Getting back the same id shows the running job was resumed, not replaced, and its progress and
  // stored chunk survived the restart.
  EXPECT_EQ((*claimed)->job.id, running_id);
  EXPECT_EQ((*claimed)->job.progress.chunks_done, 1u);
  auto kept = (*store)->chunks(running_id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);
}

// The schema version of a database, read with the library itself.
std::int64_t user_version(const fs::path& db_path, std::optional<std::int64_t> set = std::nullopt) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  if (set) sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(*set)).c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr);
  // -1 when no row comes back, which keeps a failed read apart from version 0.
  std::int64_t version = sqlite3_step(read) == SQLITE_ROW ? sqlite3_column_int64(read, 0) : -1;
  sqlite3_finalize(read);
  sqlite3_close(db);
  return version;
}

// The tables as servers wrote them before schema versions (user_version 0).
constexpr const char* UNVERSIONED_SCHEMA = R"sql(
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

// A database from before schema versions is brought up to date with its
// jobs; one from a newer server is refused, untouched.
TEST(SqliteJobStore, SchemaVersionsAreMigratedOrRefused) {
  orvella::testing::ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto db_path = data / "jobs.sqlite3";
  const std::string id = "AAAAAAAAAAAAAAAAAAAAAA";
  // The job directory and upload match the row inserted below; the final check shows that a
  // refused open leaves them in place.
  fs::create_directories(data / "jobs" / id);
  std::ofstream(data / "jobs" / id / "upload.wav") << "bytes";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // The old schema plus one queued row, giving values only for the NOT NULL columns that have no
    // default.
    const auto insert = std::string(UNVERSIONED_SCHEMA) +
                        "INSERT INTO jobs (id, task, status, stage, options, file_name, upload_bytes, upload_name, "
                        "created_at) VALUES ('" + id + "', 'transcribe', 'queued', 'queued', '{}', 'talk.wav', 5, "
                        "'upload.wav', 1);";
    EXPECT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // A database whose user_version was never set reads as 0.
  EXPECT_EQ(user_version(db_path), 0);
  {
    // Opening migrates the database: the old row is readable with its status and file name, and
    // the version afterwards is above 0.
    auto store = SqliteJobStore::open(data);
    ASSERT_TRUE(store) << store.error();
    auto record = (*store)->get(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, JobStatus::Queued);
    EXPECT_EQ(record->file_name, "talk.wav");
  }
  const auto current = user_version(db_path);
  EXPECT_GT(current, 0);

  // Raising the version one past what this build writes gives a database as a newer server would
  // leave it.
  user_version(db_path, current + 1);
  auto newer = SqliteJobStore::open(data);
  ASSERT_FALSE(newer);
  // The refusal must name the database file and say it is newer, and the version must be left as
  // it was.
  EXPECT_NE(newer.error().find(db_path.string()), std::string::npos) << newer.error();
  EXPECT_NE(newer.error().find("newer"), std::string::npos) << newer.error();
  EXPECT_EQ(user_version(db_path), current + 1);
  EXPECT_TRUE(fs::exists(data / "jobs" / id / "upload.wav"));
}

// A directory written before jobs had owners: its jobs are kept, owned by
// nobody, and new ones carry their owner; opening it again changes nothing.
TEST(SqliteJobStore, DatabaseFromBeforeOwnersGainsTheColumn) {
  orvella::testing::ScratchDir dir;
  const auto data = dir.path() / "data";
  std::string old_id;
  {
    auto store = SqliteJobStore::open(data);
    ASSERT_TRUE(store) << store.error();
    old_id = submit_to(**store, dir.path()).id;
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "jobs.sqlite3").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // Undoes the owner migration by hand; the index goes first because SQLite will not drop a
    // column that an index uses, and version 2 marks the schema from before owners.
    const int rc = sqlite3_exec(db, "DROP INDEX jobs_owner; ALTER TABLE jobs DROP COLUMN owner; "
                                "PRAGMA user_version = 2",  // the schema before owners
                                nullptr, nullptr,
                                &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  // The first pass migrates and the second must find the column already present; both must show
  // the old job owned by "" and a new job keeping its owner.
  for (int start = 0; start < 2; ++start) {
    auto store = SqliteJobStore::open(data);
    ASSERT_TRUE(store) << store.error();
    auto old = (*store)->get(old_id);
    ASSERT_TRUE(old) << old.error().message;
    EXPECT_EQ(old->owner, "");
    auto upload = dir.path() / "owned.bin";
    std::ofstream(upload) << "bytes";
    // Designated initializers leave every field not named at its default.
    auto owned = (*store)->submit({.file_name = "owned.wav", .upload = upload, .upload_bytes = 5, .owner = "alice"}, 0);
    ASSERT_TRUE(owned) << owned.error().message;
    EXPECT_EQ((*store)->get(owned->id)->owner, "alice");
  }
}

// While the first store is still open, a second open of the same directory must fail with this
// message.
TEST(SqliteJobStore, OneProcessPerDataDirectory) {
  orvella::testing::ScratchDir dir;
  auto first = SqliteJobStore::open(dir.path() / "data");
  ASSERT_TRUE(first) << first.error();
  auto second = SqliteJobStore::open(dir.path() / "data");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("in use by another process"), std::string::npos) << second.error();
}

TEST(SqliteJobStore, UnusableDirectoryIsNamed) {
  orvella::testing::ScratchDir dir;
  // A regular file where a directory is needed makes the data path impossible to create, and the
  // error must contain that full path.
  std::ofstream(dir.path() / "file") << "not a directory";
  const auto data = dir.path() / "file" / "data";
  auto store = SqliteJobStore::open(data);
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find(data.string()), std::string::npos) << store.error();
}

TEST(SqliteJobStore, UploadKeepsItsExtensionInsideTheJobDirectory) {
  orvella::testing::ScratchDir dir;
  auto store = SqliteJobStore::open(dir.path() / "data");
  ASSERT_TRUE(store);
  // The ".MP3" suffix keeps its case in the stored upload name.
  const auto job = submit_to(**store, dir.path(), ".MP3");
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "jobs" / job.id / "upload.MP3"));
  EXPECT_FALSE(fs::exists(dir.path() / "upload.bin"));  // moved, not copied
  // Removing the job deletes its whole directory, not just its record.
  ASSERT_TRUE((*store)->remove(job.id));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "jobs" / job.id));
}

}  // namespace
}  // namespace orvella::jobs::testing
