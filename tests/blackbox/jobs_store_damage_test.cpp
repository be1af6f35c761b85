// The embedded job store meeting what disks and operators do to its files:
// a damaged database is refused at start with nothing touched, and a
// database that lost its write-ahead log starts, with the job directories it
// no longer knows moved aside and logged, never deleted.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/blackbox/jobs_support.h"
#include "tests/support/audio_fixtures.h"

namespace orvella::testing {
namespace {

namespace fs = std::filesystem;

// The job directories of a data directory, by name.
std::vector<std::string> job_dirs(const fs::path& data) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data / "jobs", ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Three finished transcription jobs in `data`, then the server killed
// (SIGKILL): what it wrote since its last checkpoint is only in the log.
std::vector<std::string> three_jobs_then_killed(const fs::path& data) {
  AudioFixtures audio;
  const auto wav = read_bytes(audio.wav("short.wav", {.seconds = 3.0, .sample_bursts = {loud_encoder_frames(4, 6)}}));
  JobsServer server({.data_dir = data, .embedded_store = true});
  EXPECT_TRUE(server.ready()) << server.errors();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(server.submit({job_file("short.wav", wav), form_field("task", "transcribe")}));
  for (const auto& id : ids) EXPECT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
  server.process().kill();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One value of a query on the database, as text.
std::string query_one(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string value;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return value;
}

// Overwrites the page of the index on job ids with other bytes, as a failing
// disk or a stray write would, once the log's pages are in the database file.
void damage_the_id_index(const fs::path& db_path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  query_one(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  const auto page_size = std::stol(query_one(db, "PRAGMA page_size"));
  const auto page = std::stol(query_one(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'sqlite_autoindex_jobs_1'"));
  sqlite3_close(db);
  ASSERT_GT(page, 1);
  std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good());
}

TEST(JobStartup, DamagedStoreIsRefusedAndNoJobDirectoryIsTouched) {
  ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto ids = three_jobs_then_killed(data);
  ASSERT_EQ(job_dirs(data), ids);
  const auto db_path = data / "jobs.sqlite3";
  ASSERT_NO_FATAL_FAILURE(damage_the_id_index(db_path));

  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--data-dir", data.string()}});
  EXPECT_EQ(server.wait_for_exit(), 1);
  const auto error = server.stderr_text();
  EXPECT_NE(error.find("the job database " + db_path.string() + " is damaged"), std::string::npos) << error;
  EXPECT_NE(error.find("docs/operating.md"), std::string::npos) << error;
  EXPECT_EQ(job_dirs(data), ids);
  EXPECT_FALSE(fs::exists(data / "orphans"));
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(data / "jobs" / id / "result-result")) << id;
}

TEST(JobStartup, StoreWithoutItsLogMovesUnknownJobDirectoriesAside) {
  ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto ids = three_jobs_then_killed(data);
  // Copied, or restored, without the log that held the jobs' rows.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(data / ("jobs.sqlite3" + std::string(suffix)));

  JobsServer server({.data_dir = data, .embedded_store = true});
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto log = server.log();
  EXPECT_NE(log.find("its write-ahead log " + (data / "jobs.sqlite3").string() + "-wal is missing"),
            std::string::npos)
      << log;
  EXPECT_EQ(job_dirs(data), std::vector<std::string>{});
  for (const auto& id : ids) {
    EXPECT_EQ(server.get("/v1/jobs/" + id).status, 404u);
    EXPECT_TRUE(fs::exists(data / "orphans" / id / "result-result")) << id;
    EXPECT_NE(log.find("Job directory " + (data / "jobs" / id).string() + " has no record in " +
                       (data / "jobs.sqlite3").string() + ": moved to " + (data / "orphans" / id).string()),
              std::string::npos)
        << log;
  }
}

}  // namespace
}  // namespace orvella::testing
