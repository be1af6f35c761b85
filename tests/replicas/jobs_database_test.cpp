// The real binary on a shared PostgreSQL job store (a private server started
// here): start-up names the database without its password, replicas start
// together on a fresh database, a database newer than the binary or out of
// reach stops the start with a clear error, and a database that goes away
// turns /ready (not /health) until it is back.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/jobs/postgres/schema.h"
#include "tests/support/http_client.h"
#include "tests/support/model_server.h"
#include "tests/support/postgres_server.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using namespace std::chrono_literals;

ModelServer::Setup replica(const std::string& jobs_db, std::vector<std::pair<std::string, std::string>> env = {}) {
  // Each replica is the real binary pointed at the given database through --jobs-db, with the
  // given extra environment.
  return {.extra_args = {"--jobs-db", jobs_db}, .env = std::move(env)};
}

// Polls /ready until it answers `status` or the timeout passes.
HttpReply wait_for_ready_status(std::uint16_t port, unsigned status, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each poll uses a new client. On timeout the last reply is returned, so the caller's status
    // check reports what was actually seen.
    HttpClient client(port);
    auto reply = client.get("/ready");
    if (reply.status == status || std::chrono::steady_clock::now() > deadline) return reply;
    std::this_thread::sleep_for(200ms);
  }
}

TEST(JobsDatabase, ReplicasStartTogetherOnAFreshDatabaseAndAgainOnTheSameVersion) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  // Each migration once, however many replicas ran them.
  const auto every_migration = std::to_string(jobs::pg::migrations().size()) + "\n";
  {
    // Two replicas start against the same fresh database at once, one given a URI and one given a
    // key=value connection string.
    ModelServer a(replica(postgres.uri(db)));
    ModelServer b(replica(postgres.conninfo(db)));
    for (auto* server : {&a, &b}) {
      ASSERT_TRUE(server->ready()) << server->errors();
      // Start-up names the database by user and host, but the password must appear in neither the
      // log nor the errors.
      EXPECT_TRUE(server->process().wait_for_stdout("Jobs database: postgresql://" + postgres.user() + "@"))
          << server->log();
      EXPECT_EQ(server->log().find(postgres.password()), std::string::npos);
      EXPECT_EQ(server->errors().find(postgres.password()), std::string::npos);
      EXPECT_EQ(HttpClient(server->port()).get("/ready").status, 200u);
    }
  }
  // Both replicas ran, yet each migration is recorded only once.
  EXPECT_EQ(postgres.psql(db, "SELECT count(*) FROM orvella_schema_migrations"), every_migration);
  // A third start on a database already at this version adds no migration rows.
  ModelServer again(replica(postgres.uri(db)));
  ASSERT_TRUE(again.ready()) << again.errors();
  EXPECT_EQ(postgres.psql(db, "SELECT count(*) FROM orvella_schema_migrations"), every_migration);
}

TEST(JobsDatabase, PasswordFromPgpassword) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  // The connection string has no password, so the server can only authenticate with the PGPASSWORD
  // variable set below.
  const std::string without_password =
      "host=" + postgres.socket_dir().string() + " port=5432 user=" + postgres.user() + " dbname=" + db;
  ModelServer server(replica(without_password, {{"PGPASSWORD", postgres.password()}}));
  ASSERT_TRUE(server.ready()) << server.errors();
  EXPECT_EQ(server.log().find(postgres.password()), std::string::npos);
}

TEST(JobsDatabase, StartUpFailsNamingTheDatabaseWithoutItsPassword) {
  PostgresServer postgres;
  const auto newer = postgres.create_database();
  {
    ModelServer first(replica(postgres.uri(newer)));
    ASSERT_TRUE(first.ready()) << first.errors();
  }
  // After the first start has migrated the database, this adds a version row that the error below
  // reports as newer than the binary's.
  postgres.psql(newer, "INSERT INTO orvella_schema_migrations (version) VALUES (7)");
  ScratchDir nowhere;

  struct Case {
    std::string name;
    std::string jobs_db;
    std::string password;
    std::vector<std::string> error_holds;
  };
  const std::vector<Case> cases = {
      {"schema newer than the binary", postgres.uri(newer), postgres.password(),
       {"schema version 7", "newer than this orvella's " + std::to_string(jobs::pg::latest_schema_version()), "postgresql://" + postgres.user() + "@"}},
      {"no server there", "host=" + nowhere.path().string() + " user=someone password=pa55word-x dbname=jobs",
       "pa55word-x", {"postgresql://someone@" + nowhere.path().string() + "/jobs", "cannot be reached"}},
      {"wrong password",
       "host=" + postgres.socket_dir().string() + " user=" + postgres.user() + " password=wrong-pa55 dbname=" + newer,
       "wrong-pa55", {"password authentication failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In every case the start must end with exit code 1 within 60 s, not keep running.
    ModelServer server(replica(c.jobs_db));
    const auto status = server.process().wait_for_exit(60s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    for (const auto& text : c.error_holds) {
      EXPECT_NE(server.errors().find(text), std::string::npos) << text << " in " << server.errors();
    }
    // The password given in the connection string must appear in neither stream.
    EXPECT_EQ(server.errors().find(c.password), std::string::npos) << server.errors();
    EXPECT_EQ(server.log().find(c.password), std::string::npos) << server.log();
  }
  // The failed start did not change the schema table, whose highest version is still 7.
  EXPECT_EQ(postgres.psql(newer, "SELECT max(version) FROM orvella_schema_migrations"), "7\n");
}

TEST(JobsDatabase, DatabaseAwayTurnsReadyNotHealthUntilItIsBack) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  ModelServer server(replica(postgres.uri(db)));
  ASSERT_TRUE(server.ready()) << server.errors();
  ASSERT_EQ(wait_for_ready_status(server.port(), 200, 10s).status, 200u);

  // Stopping the server must turn /ready to 503 naming the jobs database, while /health stays 200.
  postgres.stop();
  const auto away = wait_for_ready_status(server.port(), 503, 15s);
  EXPECT_EQ(away.status, 503u);
  EXPECT_EQ(away.body, R"({"status":"not ready","missing":["jobs database"]})");
  EXPECT_EQ(HttpClient(server.port()).get("/health").status, 200u);
  EXPECT_TRUE(server.process().wait_for_stdout("The jobs database is unavailable")) << server.log();

  // Once the server is back, /ready returns to 200 and the same process is still running, not
  // restarted.
  postgres.start();
  EXPECT_EQ(wait_for_ready_status(server.port(), 200, 15s).status, 200u);
  EXPECT_TRUE(server.process().wait_for_stdout("The jobs database is reachable again")) << server.log();
  EXPECT_TRUE(server.process().running());
  EXPECT_EQ(server.log().find(postgres.password()), std::string::npos);
}

}  // namespace
}  // namespace orvella::testing
