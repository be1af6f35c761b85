/*
 * Carries an upload endpoint from request to answer. receive_upload checks the boundary and any
 * announced length before read_upload reads the body. serve_upload then logs the receipt, runs the
 * endpoint's work through an EndpointRun, and turns a failure into a counted and logged
 * engine-error answer. The ReceivedUpload stays in serve_upload's frame until the answer is
 * returned, which keeps its temporary file in place while the work runs.
 */
#include "src/app/handlers/upload_endpoint.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

namespace orvella::handlers {
namespace {

// The announced body length, when the request has a valid Content-Length.
std::optional<std::uint64_t> content_length(const http::RequestHead& head) {
  const auto text = head.headers[boost::beast::http::field::content_length];
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An absent, signed, non-numeric or partly numeric header gives nullopt, as does a value too
  // large for 64 bits: "1024" gives 1024, while "1024 " and "-1" give nothing.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<Result<ReceivedUpload, IntakeError>> receive_upload(
    const AppState& state, http::RequestContext& context, std::span<const std::string_view> fields) {
  auto boundary = upload_boundary(context.head);
  if (!boundary) co_return fail(std::move(boundary).error());
  const std::uint64_t limit = state.max_upload_bytes;
  // Only a declared length over the limit is refused here, before any of the body is read; a body
  // without a length is bounded by read_upload as it arrives. A limit of 0 means no limit.
  if (const auto length = content_length(context.head); limit != 0 && length && *length > limit)
    co_return fail(body_too_large(limit));
  auto received = co_await read_upload(context.body, *boundary, fields, context.blocking, limit);
  co_return std::move(received);
}

std::string file_receipt(std::string_view action, const ReceivedUpload& upload) {
  return fmt::format("{} file: {} ({} bytes, persist_model={})", action, upload.form.file_name, upload.size,
                     upload.form.persist_model);
}

boost::asio::awaitable<http::Response> serve_upload(const UploadEndpoint& endpoint, const AppState& state,
                                                    http::RequestContext& context) {
  auto upload = co_await receive_upload(state, context, endpoint.fields);
  if (!upload) co_return intake_error_response(upload.error());
  log::write_in(context.span, log::Level::Info, endpoint.target, "{}", endpoint.receipt(*upload));

  EndpointRun run(context, endpoint.target);
  auto outcome = co_await endpoint.work(state, run, *upload);
  // Nobody reads the answer of an abandoned request; the connection logs it.
  if (!outcome && context.stop.stop_requested()) co_return http::Response{};
  if (!outcome) {
    const auto& failure = outcome.error();
    metrics::count_failure(*state.metrics, failure.cause);
    log::write_in(context.span, log::Level::Error, endpoint.target, "{}{}", endpoint.failure_line, failure.message);
    co_return engine_error_response(failure.cause, failure.message);
  }
  co_return std::move(*outcome);
}

}  // namespace orvella::handlers
