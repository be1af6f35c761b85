#pragma once
// Which job store this process uses, chosen at start-up: the shared
// PostgreSQL database when --jobs-db names one.

#include <memory>
#include <string>

#include "common/result.h"
#include "src/app/jobs/job_store.h"

namespace orvella::jobs {

// Opens the PostgreSQL store at `conninfo` (migrating its schema) and logs
// where it is, by pg::describe_conninfo: never the password. The error is a
// start-up message naming the database the same way (an unreachable server,
// a refused login, a schema newer than this binary).
Result<std::shared_ptr<JobStore>, std::string> open_shared_job_store(const std::string& conninfo);

}  // namespace orvella::jobs
