#pragma once
// One claimed job from start to end: its upload copied out of the store, its
// stored options read back into the synchronous endpoints' form, the engines
// called as those endpoints call them, every finished chunk kept (and chunks
// kept by an earlier run used instead of being recognised again), and its
// one result (job_result.h) kept when it succeeds. A failure is kept
// with the status and message the synchronous endpoint would have answered.
//
// Every write names the lease: once it is lost (canceled, deleted, taken
// over), the run ends without writing anything more.

#include <stop_token>

#include "src/app/jobs/job_service.h"
#include "src/app/jobs/job_store.h"

namespace orvella::jobs {

inline constexpr std::string_view JOBS_LOG_TARGET = "orvella::jobs";

void run_job(JobStore& store, const JobEngines& engines, const Claim& claim, std::stop_token stop);

}  // namespace orvella::jobs
