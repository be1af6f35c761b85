// The embedded store's contract suite, run against the PostgreSQL store too.

#include "tests/service/job_store_contract.h"
#include "tests/job_stores/store_factories.h"

namespace orvella::jobs::testing {
namespace {

class PostgresStores : public JobStoreFactory {
 public:
  std::shared_ptr<JobStore> fresh() override {
    auto& server = orvella::testing::shared_postgres();
    return orvella::testing::make_postgres_store(server.conninfo(server.create_database()));
  }
};

INSTANTIATE_TEST_SUITE_P(Postgres, JobStoreContract, ::testing::Values(std::make_shared<PostgresStores>()));

}  // namespace
}  // namespace orvella::jobs::testing
