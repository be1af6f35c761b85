#pragma once
// Where the job suites keep their jobs. By default each server uses the
// embedded store in its data directory. With ORVELLA_TEST_JOBS_STORE=postgres
// in the environment (CTest registers the job suites a second time so) they
// use the shared store instead: a database on one private PostgreSQL server
// per test process, started on first use and removed when the process ends.
//
//   if (JobsDatabases::wanted()) {
//     auto& databases = JobsDatabases::of_this_process();
//     auto placed = databases.for_data_dir(data_dir);  // the same database for the same directory
//     args = {"--jobs-db", databases.server().uri(placed.name)};
//   }

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/postgres_server.h"

namespace orvella::testing {

class JobsDatabases {
 public:
  // The environment asks for the shared store (throws on a value it does not know).
  static bool wanted();
  // This process's databases, the server started on the first call.
  static JobsDatabases& of_this_process();

  struct Placed {
    std::string name;
    // A server used this database before: this one restarts on its jobs.
    bool seen_before = false;
  };
  // The database standing for a data directory: a fresh one when `data_dir`
  // is empty (a server's own), the one an earlier server was given for the
  // same path otherwise.
  Placed for_data_dir(const std::filesystem::path& data_dir);

  PostgresServer& server() { return *server_; }

 private:
  JobsDatabases();

  std::unique_ptr<PostgresServer> server_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::string> by_data_dir_;
};

}  // namespace orvella::testing
