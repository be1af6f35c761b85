// What only the PostgreSQL store does: versioned migrations, several
// replicas on one database, a database that goes away and comes back, and
// connection strings that never show their password.

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/jobs/postgres/conninfo.h"
#include "src/app/jobs/postgres/postgres_job_store.h"
#include "tests/job_stores/store_factories.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using namespace std::chrono_literals;
using jobs::StoreError;
using Kind = StoreError::Kind;

jobs::NewJob new_job(const std::filesystem::path& dir, const std::string& bytes) {
  static std::atomic<int> counter{0};
  const auto path = dir / ("upload-" + std::to_string(++counter));
  std::ofstream(path, std::ios::binary) << bytes;
  return {.task = jobs::JobTask::Transcribe, .file_name = "a.wav", .upload = path, .upload_bytes = bytes.size()};
}

TEST(PostgresMigrations, FreshDatabaseThenSameVersionAgain) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  ASSERT_TRUE(jobs::open_postgres_job_store({.conninfo = server.conninfo(db)}));
  std::string every_version;
  for (const auto& migration : jobs::pg::migrations()) {
    every_version += (every_version.empty() ? "" : ",") + std::to_string(migration.version);
  }
  EXPECT_EQ(server.psql(db, "SELECT string_agg(version::text, ',' ORDER BY version) FROM orvella_schema_migrations"),
            every_version + "\n");

  // A job survives a second start of the same version, which applies nothing.
  ScratchDir dir;
  {
    auto store = make_postgres_store(server.conninfo(db));
    ASSERT_TRUE(store->submit(new_job(dir.path(), "kept"), 0));
  }
  auto again = jobs::open_postgres_job_store({.conninfo = server.conninfo(db)});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*(*again)->queued_count(), 1u);
  EXPECT_EQ(server.psql(db, "SELECT count(*) FROM orvella_schema_migrations"),
            std::to_string(jobs::pg::latest_schema_version()) + "\n");
}

// A database of the first schema, before jobs had owners: its jobs are kept,
// owned by nobody, and new ones carry their owner.
TEST(PostgresMigrations, JobsFromBeforeOwnersBelongToNobody) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  const std::string old_id = "AAAAAAAAAAAAAAAAAAAAAA";
  server.psql(db, std::string("CREATE TABLE orvella_schema_migrations (version integer PRIMARY KEY,"
                              " applied_at timestamptz NOT NULL DEFAULT now());") +
                      jobs::pg::migrations().front().sql +
                      "INSERT INTO orvella_schema_migrations (version) VALUES (1);"
                      "INSERT INTO orvella_jobs (id, task, status, stage, options_json, file_name, upload_bytes,"
                      " upload_suffix, created_at) VALUES ('" + old_id + "', 'transcribe', 'queued', 'queued', '{}',"
                      " 'old.wav', 0, '.wav', 1);");
  auto store = make_postgres_store(server.conninfo(db));
  auto old = store->get(old_id);
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->owner, "");
  EXPECT_EQ(old->file_name, "old.wav");
  ScratchDir dir;
  auto job = new_job(dir.path(), "new");
  job.owner = "alice";
  auto owned = store->submit(std::move(job), 0);
  ASSERT_TRUE(owned) << owned.error().message;
  EXPECT_EQ(store->get(owned->id)->owner, "alice");
  EXPECT_EQ(server.psql(db, "SELECT max(version) FROM orvella_schema_migrations"),
            std::to_string(jobs::pg::latest_schema_version()) + "\n");
}

TEST(PostgresMigrations, ReplicasStartingTogetherMigrateOnce) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  std::atomic<int> opened{0};
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::thread> replicas;
  for (int i = 0; i < 4; ++i) {
    replicas.emplace_back([&] {
      auto store = jobs::open_postgres_job_store({.conninfo = server.conninfo(db)});
      if (store) ++opened;
      else {
        std::lock_guard lock(mutex);
        errors.push_back(store.error().message);
      }
    });
  }
  for (auto& replica : replicas) replica.join();
  EXPECT_EQ(opened.load(), 4) << (errors.empty() ? "" : errors.front());
  EXPECT_EQ(server.psql(db, "SELECT count(*), count(DISTINCT version) FROM orvella_schema_migrations"),
            std::to_string(jobs::pg::latest_schema_version()) + "|" +
                std::to_string(jobs::pg::latest_schema_version()) + "\n");
}

TEST(PostgresMigrations, DatabaseNewerThanTheBinaryIsRefusedUntouched) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  ASSERT_TRUE(jobs::open_postgres_job_store({.conninfo = server.conninfo(db)}));
  server.psql(db, "INSERT INTO orvella_schema_migrations (version) VALUES (99)");

  auto refused = jobs::open_postgres_job_store({.conninfo = server.uri(db)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, jobs::pg::SchemaError::Kind::Newer);
  const auto& message = refused.error().message;
  EXPECT_NE(message.find("schema version 99"), std::string::npos) << message;
  EXPECT_NE(message.find("this orvella's " + std::to_string(jobs::pg::latest_schema_version())), std::string::npos)
      << message;
  EXPECT_NE(message.find(server.user() + "@"), std::string::npos) << "the message names the database: " << message;
  EXPECT_EQ(message.find(server.password()), std::string::npos) << message;
  EXPECT_EQ(server.psql(db, "SELECT max(version) FROM orvella_schema_migrations"), "99\n");
}

TEST(PostgresStore, PasswordMayComeFromTheEnvironment) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  const std::string without_password =
      "host=" + server.socket_dir().string() + " port=5432 user=" + server.user() + " dbname=" + db;
  // Read by every new connection, not only the first.
  ::setenv("PGPASSWORD", server.password().c_str(), 1);
  auto store = jobs::open_postgres_job_store({.conninfo = without_password});
  ASSERT_TRUE(store) << store.error().message;
  auto count = (*store)->queued_count();
  ::unsetenv("PGPASSWORD");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 0u);
}

TEST(PostgresStore, UnreachableDatabaseIsUnavailableAndNamedWithoutItsPassword) {
  ScratchDir nowhere;
  const std::vector<std::string> conninfos = {
      "host=" + nowhere.path().string() + " user=someone password=s3cret-pw dbname=jobs",
      "postgresql://someone:s3cret-pw@localhost:1/jobs?connect_timeout=2"};
  for (const auto& conninfo : conninfos) {
    auto store = jobs::open_postgres_job_store({.conninfo = conninfo});
    ASSERT_FALSE(store) << conninfo;
    EXPECT_EQ(store.error().kind, jobs::pg::SchemaError::Kind::Unavailable);
    EXPECT_NE(store.error().message.find("someone@"), std::string::npos) << store.error().message;
    EXPECT_EQ(store.error().message.find("s3cret"), std::string::npos) << store.error().message;
  }
}

TEST(PostgresConninfo, DescriptionsNeverHoldThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://app:hunter2@db.example:5433/jobs", "postgresql://app@db.example:5433/jobs"},
      {"postgres://app:hunter2@db.example/jobs?sslmode=require", "postgresql://app@db.example/jobs"},
      {"postgresql://app@db.example/jobs?password=hunter2", "postgresql://app@db.example/jobs"},
      {"host=db.example port=5433 user=app password=hunter2 dbname=jobs", "postgresql://app@db.example:5433/jobs"},
      {"host=/run/postgresql dbname=jobs password='hun ter2'", "postgresql:///run/postgresql/jobs"},
      {"postgresql://app:hunter2@db.example/jobs?bogus=1", "(unreadable connection string)"},
      {"password=hunter2 nonsense", "(unreadable connection string)"},
  };
  for (const auto& [conninfo, described] : cases) {
    const auto text = jobs::pg::describe_conninfo(conninfo);
    EXPECT_EQ(text, described) << conninfo;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << conninfo;
    EXPECT_EQ(text.find("hun ter2"), std::string::npos) << conninfo;
  }
  EXPECT_TRUE(jobs::pg::looks_like_conninfo("postgresql://x/y"));
  EXPECT_TRUE(jobs::pg::looks_like_conninfo("host=x dbname=y"));
  EXPECT_FALSE(jobs::pg::looks_like_conninfo("./data/jobs.db"));
}

// Two stores on one database stand for two replicas: what one accepts the
// other reads, and their workers together run each job once.
TEST(PostgresReplicas, ShareJobsAndClaimEachOnce) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  auto a = make_postgres_store(server.conninfo(db));
  auto b = make_postgres_store(server.uri(db));
  ScratchDir dir;

  const std::string bytes(3 << 20, 'x');
  auto submitted = a->submit(new_job(dir.path(), bytes), 0);
  ASSERT_TRUE(submitted) << submitted.error().message;
  auto seen = b->get(submitted->id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->upload_bytes, bytes.size());
  ASSERT_TRUE(b->export_upload(submitted->id, dir.path() / "copy"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "copy"), bytes.size());
  ASSERT_TRUE(b->remove(submitted->id));

  constexpr int JOBS = 20;
  for (int i = 0; i < JOBS; ++i) ASSERT_TRUE((i % 2 ? a : b)->submit(new_job(dir.path(), "job"), 0));
  std::mutex mutex;
  std::vector<std::string> runs;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      jobs::JobStore& store = w % 2 ? *a : *b;
      for (;;) {
        auto claimed = store.claim("replica" + std::to_string(w % 2) + "-worker" + std::to_string(w), 60s);
        if (!claimed || !*claimed) return;
        if (!store.succeed((*claimed)->lease, {{"json", "{}"}})) return;
        std::lock_guard lock(mutex);
        runs.push_back((*claimed)->job.id);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(JOBS));
  EXPECT_EQ(std::set<std::string>(runs.begin(), runs.end()).size(), static_cast<std::size_t>(JOBS));
}

// The database stopped under a running job and started again: calls fail
// Unavailable (not LeaseLost, not NotFound) while it is away, and the same
// store works again afterwards without being reopened.
TEST(PostgresOutage, CallsFailUnavailableThenRecover) {
  PostgresServer server;
  const auto db = server.create_database();
  auto store = make_postgres_store(server.conninfo(db));
  ScratchDir dir;
  auto job = store->submit(new_job(dir.path(), "before"), 0);
  ASSERT_TRUE(job);
  auto claimed = store->claim("w1", 60s);
  ASSERT_TRUE(claimed && *claimed);
  const auto lease = (*claimed)->lease;

  server.stop();
  const std::vector<std::pair<std::string, std::function<std::optional<StoreError>()>>> calls = {
      {"get", [&] { auto r = store->get(job->id); return r ? std::nullopt : std::optional(r.error()); }},
      {"submit", [&] { auto r = store->submit(new_job(dir.path(), "during"), 10); return r ? std::nullopt : std::optional(r.error()); }},
      {"queued_count", [&] { auto r = store->queued_count(); return r ? std::nullopt : std::optional(r.error()); }},
      {"claim", [&] { auto r = store->claim("w2", 60s); return r ? std::nullopt : std::optional(r.error()); }},
      {"renew", [&] { auto r = store->renew(lease, 60s); return r ? std::nullopt : std::optional(r.error()); }},
      {"put_chunk", [&] { auto r = store->put_chunk(lease, {0, 2, 2.0, "{}"}, {jobs::JobStage::Transcribing, 2, 1, 2, 1}); return r ? std::nullopt : std::optional(r.error()); }},
      {"export_upload", [&] { auto r = store->export_upload(job->id, dir.path() / "out"); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (const auto& [name, call] : calls) {
    const auto error = call();
    ASSERT_TRUE(error) << name << " succeeded with the database stopped";
    EXPECT_EQ(error->kind, Kind::Unavailable) << name << ": " << error->message;
    EXPECT_EQ(error->message.find(server.password()), std::string::npos) << error->message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));

  server.start();
  auto renewed = store->renew(lease, 60s);
  ASSERT_TRUE(renewed) << renewed.error().message;
  ASSERT_TRUE(store->put_chunk(*renewed, {0, 2, 2.0, "{}"}, {jobs::JobStage::Transcribing, 2, 1, 2, 1}));
  ASSERT_TRUE(store->succeed(*renewed, {{"json", "done"}}));
  EXPECT_EQ(store->get(job->id)->status, jobs::JobStatus::Succeeded);
  EXPECT_EQ(*store->queued_count(), 0u) << "the submission refused while away was kept";
}

// A change announced by one replica is heard by every replica listening on
// the same database, its own included; another database's is not.
TEST(PostgresReplicas, AnnouncedChangesAreHeardByEveryListener) {
  auto& server = shared_postgres();
  const auto db = server.create_database();
  const auto other_db = server.create_database();
  std::mutex mutex;
  std::condition_variable arrived;
  std::map<std::string, std::multiset<std::string>> heard;  // by listener
  auto listening = [&](const std::string& database, const std::string& name) {
    auto store = make_postgres_store(server.conninfo(database));
    store->listen([&, name](std::string_view id) {
      std::lock_guard lock(mutex);
      heard[name].emplace(id);
      arrived.notify_all();
    });
    return store;
  };
  auto first = listening(db, "first");
  auto second = listening(db, "second");
  auto elsewhere = listening(other_db, "elsewhere");
  auto writer = make_postgres_store(server.conninfo(db));
  const auto both_heard = [&](const std::string& id) {
    return heard["first"].count(id) > 0 && heard["second"].count(id) > 0;
  };
  // A listener connects on a thread of its own: announce until both listen.
  std::unique_lock lock(mutex);
  for (int round = 0; round < 100 && !both_heard("warm-up"); ++round) {
    lock.unlock();
    writer->announce("warm-up");
    lock.lock();
    arrived.wait_for(lock, 100ms, [&] { return both_heard("warm-up"); });
  }
  ASSERT_TRUE(both_heard("warm-up"));
  lock.unlock();
  const std::string id = "C8661l1uGF1RRtv2KthuUQ";
  first->announce(id);
  lock.lock();
  EXPECT_TRUE(arrived.wait_for(lock, 10s, [&] { return both_heard(id); }));
  lock.unlock();
  std::this_thread::sleep_for(200ms);
  lock.lock();
  EXPECT_EQ(heard["first"].count(id), 1u);
  EXPECT_EQ(heard["second"].count(id), 1u);
  EXPECT_TRUE(heard["elsewhere"].empty());
}

}  // namespace
}  // namespace orvella::testing
