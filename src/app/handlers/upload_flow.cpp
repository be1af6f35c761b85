/*
 * Runs an upload endpoint's intake as one coroutine: read the boundary from the request head, read
 * the form's fields, then write the data to a file on the blocking pool. The first step that fails
 * returns its error answer unchanged.
 */
#include "src/app/handlers/upload_flow.h"

#include "src/http/blocking_pool.h"

namespace orvella::handlers {

boost::asio::awaitable<Result<ReceivedUpload, http::Response>> receive_upload(
    http::RequestContext& context, std::span<const std::string_view> fields) {
  auto boundary = upload_boundary(context.head);
  if (!boundary) co_return fail(std::move(boundary).error());
  auto form = co_await read_upload(context.body, *boundary, fields);
  if (!form) co_return fail(std::move(form).error());
  auto file = co_await run_blocking(context.blocking, [&form] { return write_upload(*form); });
  if (!file) co_return fail(std::move(file).error());
  // The length is taken before the data is cleared, so ReceivedUpload still reports it afterwards.
  const std::size_t size = form->data.size();
  // The engines read the file; the in-memory copy is not needed any more.
  form->data.clear();
  co_return ReceivedUpload{std::move(*form), size, std::move(*file)};
}

}  // namespace orvella::handlers
