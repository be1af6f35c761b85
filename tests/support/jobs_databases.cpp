/*
 * Hands out PostgreSQL databases for the job store in tests, all from one server shared by the
 * whole test process. for_data_dir creates a database per data directory and returns the same name
 * when a directory comes back. It works under a mutex so that concurrent servers can ask.
 */
#include "tests/support/jobs_databases.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace orvella::testing {

bool JobsDatabases::wanted() {
  const char* value = std::getenv("ORVELLA_TEST_JOBS_STORE");
  const std::string_view store = value ? value : "";
  // Unset, empty or 'embedded' means no PostgreSQL, and any value other than 'postgres' throws.
  if (store.empty() || store == "embedded") return false;
  if (store == "postgres") return true;
  throw std::runtime_error("ORVELLA_TEST_JOBS_STORE is '" + std::string(store) +
                           "': expected 'embedded' or 'postgres'");
}

JobsDatabases& JobsDatabases::of_this_process() {
  // Destroyed at exit, after every test's servers: the PostgreSQL server
  // stops and its directory goes with it.
  static JobsDatabases databases;
  return databases;
}

JobsDatabases::JobsDatabases() : server_(std::make_unique<PostgresServer>()) {}

JobsDatabases::Placed JobsDatabases::for_data_dir(const std::filesystem::path& data_dir) {
  std::lock_guard lock(mutex_);
  // An empty data_dir gets a new database every time and is not remembered.
  if (data_dir.empty()) return {.name = server_->create_database()};
  if (auto known = by_data_dir_.find(data_dir); known != by_data_dir_.end())
    return {.name = known->second, .seen_before = true};
  const auto name = server_->create_database();
  by_data_dir_.emplace(data_dir, name);
  return {.name = name};
}

}  // namespace orvella::testing
