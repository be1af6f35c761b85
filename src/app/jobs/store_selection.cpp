/*
 * Opens the shared PostgreSQL job store and turns its failure into a start-up message string.
 */
#include "src/app/jobs/store_selection.h"

#include "common/log.h"
#include "src/app/jobs/job_run.h"
#include "src/app/jobs/postgres/conninfo.h"
#include "src/app/jobs/postgres/postgres_job_store.h"
#include "src/app/jobs/store_health.h"

namespace orvella::jobs {

Result<std::shared_ptr<JobStore>, std::string> open_shared_job_store(const std::string& conninfo) {
  auto store = open_postgres_job_store({.conninfo = conninfo});
  if (!store) return fail(store.error().message);
  log::info(JOBS_LOG_TARGET, "Jobs database: {} (schema version {})", pg::describe_conninfo(conninfo),
            pg::latest_schema_version());
  // The sole owner becomes shared, since main hands the same store to StoreHealth and to
  // JobService.
  return std::shared_ptr<JobStore>(std::move(*store));
}

}  // namespace orvella::jobs
