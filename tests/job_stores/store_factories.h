#pragma once
// The job stores the contract tests run against, each as a factory of fresh,
// empty stores. A store joins every contract case by adding a row here.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "src/app/jobs/job_store.h"
#include "tests/support/postgres_server.h"

namespace orvella::testing {

struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<jobs::JobStore>()> make;
};

inline void PrintTo(const StoreFactory& factory, std::ostream* out) { *out << factory.name; }

// One PostgreSQL server for the whole test program (started on first use).
PostgresServer& shared_postgres();

// A fresh database on the shared server, migrated, as a store.
std::unique_ptr<jobs::JobStore> make_postgres_store(const std::string& conninfo);

std::vector<StoreFactory> store_factories();

}  // namespace orvella::testing
