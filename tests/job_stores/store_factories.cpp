#include "tests/job_stores/store_factories.h"

#include <stdexcept>

#include "src/app/jobs/postgres/postgres_job_store.h"

namespace orvella::testing {

PostgresServer& shared_postgres() {
  static PostgresServer server;
  return server;
}

std::unique_ptr<jobs::JobStore> make_postgres_store(const std::string& conninfo) {
  auto store = jobs::open_postgres_job_store({.conninfo = conninfo});
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(store).value();
}

std::vector<StoreFactory> store_factories() {
  return {
      {"Postgres", [] { return make_postgres_store(shared_postgres().conninfo(shared_postgres().create_database())); }},
  };
}

}  // namespace orvella::testing
