/*
 * Builds the stores the contract tests run against: a SQLite store in a data directory of its own,
 * and a PostgreSQL store on a fresh database of one server shared by the whole test program.
 * Opening errors are thrown as std::runtime_error, so a store that cannot be made fails the test
 * that asked for it instead of handing back a null store.
 */
#include "tests/job_stores/store_factories.h"

#include <list>
#include <stdexcept>

#include "src/app/jobs/postgres/postgres_job_store.h"
#include "src/app/jobs/sqlite_job_store.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {

PostgresServer& shared_postgres() {
  // A function-local static is built once, on the first call, and lives until the program exits,
  // so every Postgres case shares the same server.
  static PostgresServer server;
  return server;
}

std::unique_ptr<jobs::JobStore> make_postgres_store(const std::string& conninfo) {
  auto store = jobs::open_postgres_job_store({.conninfo = conninfo});
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(store).value();
}

std::unique_ptr<jobs::JobStore> make_sqlite_store() {
  // One data directory per store (a directory takes one store at a time),
  // kept until the test program ends.
  static std::list<ScratchDir> dirs;
  // A std::list never moves its elements, so the ScratchDir of each earlier store stays where it
  // is as more are added.
  auto store = jobs::SqliteJobStore::open(dirs.emplace_back().path() / "data");
  if (!store) throw std::runtime_error(store.error());
  return std::move(store).value();
}

std::vector<StoreFactory> store_factories() {
  return {
      {"Sqlite", make_sqlite_store},
      {"Postgres", [] { return make_postgres_store(shared_postgres().conninfo(shared_postgres().create_database())); }},
  };
}

}  // namespace orvella::testing
