#pragma once
// The job endpoints, answering in the transcription API's error shape:
//   POST   /v1/jobs                 submit an upload (the upload endpoints' intake): 202
//   GET    /v1/jobs                 list, newest first (?status=&limit=&after=)
//   GET    /v1/jobs/{id}            the job's record
//   GET    /v1/jobs/{id}/result     its answer (?format=), 409 until it succeeded
//   GET    /v1/jobs/{id}/events     server-sent events until it finished
//   DELETE /v1/jobs/{id}            cancel and delete: 204
// An id is checked for shape before anything else: an unknown or malformed
// one is 404, so no id ever reaches the store unchecked.

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

inline constexpr std::string_view JOBS_PATH = "/v1/jobs";

boost::asio::awaitable<http::Response> submit_job(const AppState& state, http::RequestContext& context);
boost::asio::awaitable<http::Response> list_jobs(const AppState& state, http::RequestContext& context);

// A path below JOBS_PATH + "/" (one job's resources).
bool is_job_path(std::string_view path);
boost::asio::awaitable<http::Response> job_resource(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
