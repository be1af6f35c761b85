/*
 * Entry point for the upload endpoints. It checks the multipart boundary and rejects a body
 * announced as larger than the configured limit before reading it. It then reads the form through
 * read_upload with the same limit and the blocking pool.
 */
#include "src/handlers/upload_flow.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include <boost/beast/http/field.hpp>

#include "src/app_state.h"
#include "src/blocking_pool.h"

namespace orvella::handlers {
namespace {

// The announced body length, when the request has a valid Content-Length.
std::optional<std::uint64_t> content_length(const http::RequestHead& head) {
  const auto text = head.headers[boost::beast::http::field::content_length];
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty, non-numeric, signed, out-of-range values or values with trailing characters give no
  // length. For example, 123 parses, but 12a and 99999999999999999999 do not.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

boost::asio::awaitable<Result<ReceivedUpload, http::Response>> receive_upload(
    http::RequestContext& context, std::span<const std::string_view> fields) {
  auto boundary = upload_boundary(context.head);
  if (!boundary) co_return fail(std::move(boundary).error());
  const std::uint64_t limit = context.state->max_upload_bytes;
  // A limit of 0 turns the check off. Without a valid Content-Length nothing is rejected here, and
  // the limit is still passed on to read_upload.
  if (const auto length = content_length(context.head); limit != 0 && length && *length > limit)
    co_return fail(body_too_large(limit));
  auto received = co_await read_upload(context.body, *boundary, fields, context.blocking, limit);
  co_return std::move(received);
}

}  // namespace orvella::handlers
