#include "src/app/handlers/upload_endpoint.h"

#include <fmt/format.h>

namespace orvella::handlers {
namespace {

// The received upload, or the complete error answer of the intake.
boost::asio::awaitable<Result<ReceivedUpload, http::Response>> receive_upload(
    http::RequestContext& context, std::span<const std::string_view> fields) {
  auto boundary = upload_boundary(context.head);
  if (!boundary) co_return fail(std::move(boundary).error());
  auto form = co_await read_upload(context.body, *boundary, fields);
  if (!form) co_return fail(std::move(form).error());
  auto file = co_await run_blocking(context.blocking, [&form] { return write_upload(*form); });
  if (!file) co_return fail(std::move(file).error());
  const std::size_t size = form->data.size();
  // The engines read the file; the in-memory copy is not needed any more.
  form->data.clear();
  co_return ReceivedUpload{std::move(*form), size, std::move(*file)};
}

}  // namespace

std::string file_receipt(std::string_view action, const ReceivedUpload& upload) {
  return fmt::format("{} file: {} ({} bytes, persist_model={})", action, upload.form.file_name, upload.size,
                     upload.form.persist_model);
}

boost::asio::awaitable<http::Response> serve_upload(const UploadEndpoint& endpoint, const AppState& state,
                                                    http::RequestContext& context) {
  auto upload = co_await receive_upload(context, endpoint.fields);
  if (!upload) co_return std::move(upload).error();
  log::write_in(context.span, log::Level::Info, endpoint.target, "{}", endpoint.receipt(*upload));

  EndpointRun run(context, endpoint.target);
  auto outcome = co_await endpoint.work(state, run, *upload);
  // Nobody reads the answer of an abandoned request; the connection logs it.
  if (!outcome && context.stop.stop_requested()) co_return http::Response{};
  if (!outcome) {
    const auto& failure = outcome.error();
    log::write_in(context.span, log::Level::Error, endpoint.target, "{}{}", endpoint.failure_line, failure.message);
    co_return engine_error_response(failure.cause, failure.message);
  }
  co_return std::move(*outcome);
}

}  // namespace orvella::handlers
