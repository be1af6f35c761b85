#pragma once
// The one pipeline of every upload endpoint, from request to answer:
//   1. receive the upload: boundary check, form reading, and the upload
//      written to its temporary file on the blocking pool; an intake error is
//      answered in the native shape (intake_error_response);
//   2. log the receipt at INFO under the endpoint's target;
//   3. run the endpoint's work: every engine call goes to the blocking pool
//      and is awaited, so no thread waits for an engine;
//   4. answer with what the work built, or log its failure at ERROR and
//      answer with the status of the failure's engine error (error_response.h);
//      a request whose client went away gets no answer (the connection logs it).
// The temporary file is removed once the answer is built, on every path.
//
// An endpoint is a declaration of what differs: its target, fields, receipt
// line, failure line and work. For one engine call the work is one_engine_call.

#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "src/app/app_state.h"
#include "src/app/handlers/error_response.h"
#include "src/app/handlers/json_response.h"
#include "src/app/handlers/upload.h"
#include "src/app/metrics/engine_usage.h"
#include "src/engines/engine_error.h"
#include "src/http/blocking_pool.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

// The received upload, or why the intake failed: boundary check, the state's
// size bound (a body whose Content-Length is over max_upload_bytes is refused
// before any of it is read), and the form read with its file part written
// straight to its temporary file.
boost::asio::awaitable<Result<ReceivedUpload, IntakeError>> receive_upload(
    const AppState& state, http::RequestContext& context, std::span<const std::string_view> fields);

// A failed endpoint: the engine error whose kind gives the status, and the
// text that is logged and answered (the error's own, or a wrapper's).
struct EndpointFailure {
  EngineError cause;
  std::string message;
};

using EndpointOutcome = Result<http::Response, EndpointFailure>;

// What an endpoint's work may do besides computing: run blocking jobs on the
// pool and log in the request's span under the endpoint's target.
class EndpointRun {
 public:
  EndpointRun(http::RequestContext& context, std::string_view target) : context_(context), target_(target) {}

  // Runs job() on the blocking pool and awaits its result; an exception that
  // escapes job is rethrown here. The job is held by reference: it lives in
  // the caller's frame across the await (GCC 12 mishandles non-trivial
  // temporaries passed by value into nested coroutines).
  template <class Job>
  boost::asio::awaitable<std::invoke_result_t<Job&>> blocking(Job& job) {
    return http::run_blocking(context_.blocking, std::ref(job));
  }
  // The same, never throwing: how the job ended.
  template <class Job>
  boost::asio::awaitable<http::Completion<std::invoke_result_t<Job&>>> settle(Job& job) {
    return http::run_blocking_settled(context_.blocking, std::ref(job));
  }
  // Both jobs on the pool at the same time (first submitted first), awaited
  // until both have ended, whatever the first one's outcome.
  template <class First, class Second>
  boost::asio::awaitable<
      std::pair<http::Completion<std::invoke_result_t<First&>>, http::Completion<std::invoke_result_t<Second&>>>>
  settle_both(First& first, Second& second) {
    return http::run_blocking_both(context_.blocking, std::ref(first), std::ref(second));
  }

  // Requested when the client went away before its answer: engine calls take
  // it and end early.
  std::stop_token stop() const { return context_.stop; }
  // The request's span: engine calls log their lines in it.
  const log::Span* span() const { return context_.span; }

  void info(std::string_view message) const {
    log::write_in(context_.span, log::Level::Info, target_, "{}", message);
  }

 private:
  http::RequestContext& context_;
  std::string_view target_;
};

struct UploadEndpoint {
  std::string_view target;                   // log target, e.g. "orvella::handlers::transcribe"
  std::span<const std::string_view> fields;  // the form fields read; others are skipped
  std::string_view failure_line;             // the ERROR line is this followed by the failure's message
  std::string (*receipt)(const ReceivedUpload& upload);  // the INFO line on receipt
  boost::asio::awaitable<EndpointOutcome> (*work)(const AppState& state, EndpointRun& run,
                                                  const ReceivedUpload& upload);
};

boost::asio::awaitable<http::Response> serve_upload(const UploadEndpoint& endpoint, const AppState& state,
                                                    http::RequestContext& context);

// The receipt line of the single-engine endpoints, e.g. "Transcribing file:
// talk.wav (32044 bytes, persist_model=false)".
std::string file_receipt(std::string_view action, const ReceivedUpload& upload);

// The work of an endpoint that makes one engine call: make_call(state,
// upload, run) gives the call, holding copies of what it needs, which runs on the
// blocking pool; its error's own text is the message, its result's JSON
// (to_json of the result type) the answer.
template <auto make_call>
boost::asio::awaitable<EndpointOutcome> one_engine_call(const AppState& state, EndpointRun& run,
                                                        const ReceivedUpload& upload) {
  auto call = make_call(state, upload, run);
  auto result = co_await run.blocking(call);
  if (!result) {
    auto message = result.error().to_string();
    co_return fail(EndpointFailure{std::move(result).error(), std::move(message)});
  }
  metrics::count_usage(*state.metrics, *result);
  co_return json_answer(to_json(*result));
}

}  // namespace orvella::handlers
