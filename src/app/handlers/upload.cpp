#include "src/app/handlers/upload.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "src/app/handlers/form_collector.h"
#include "src/http/multipart.h"

namespace orvella::handlers {
namespace {

constexpr std::size_t SCRATCH_BYTES = 256 * 1024;  // per read; the body source gives less
constexpr std::string_view INVALID_BOUNDARY = "Invalid `boundary` for `multipart/form-data` request";


// The extension of the last component of a '/'-separated path, if any.
std::optional<std::string_view> extension_of(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view last;
  while (!path.empty()) {
    const std::size_t slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (!component.empty() && component != ".") {
      last = component;
      break;
    }
  }
  if (last.empty() || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

}  // namespace

IntakeError body_too_large(std::uint64_t max_body_bytes) {
  return {IntakeError::Kind::BodyTooLarge, fmt::format("Upload larger than the limit of {} bytes", max_body_bytes)};
}

Result<std::string, IntakeError> upload_boundary(const http::RequestHead& head) {
  const auto content_type = head.headers[boost::beast::http::field::content_type];
  if (auto boundary = http::boundary_from_content_type(content_type)) return std::move(*boundary);
  return fail(IntakeError{IntakeError::Kind::NotMultipartForm, std::string(INVALID_BOUNDARY)});
}

boost::asio::awaitable<Result<ReceivedUpload, IntakeError>> read_upload(
    http::BodySource& body, std::string_view boundary, std::span<const std::string_view> fields,
    http::BlockingPool& pool, std::uint64_t max_body_bytes) {
  http::FormParser parser(boundary);
  FormCollector collector(fields);
  const auto scratch = std::make_unique<char[]>(SCRATCH_BYTES);
  std::uint64_t received = 0;
  // Every failure removes the form's files on the pool (a large file's
  // removal is disk work too) before answering.
  std::optional<IntakeError> failed;

  while (!parser.complete()) {
    auto read = co_await body.read_some(std::span<char>(scratch.get(), SCRATCH_BYTES));
    std::optional<std::string> broken;  // why the form could not be read on
    if (!read) {
      if (body.timed_out()) {
        failed = IntakeError{IntakeError::Kind::BodyStalled, std::move(read).error()};
        break;
      }
      broken = std::move(read).error();
    } else if (*read == 0) {
      if (auto end = parser.finish(); !end) broken = std::string(http::to_string(end.error()));
    } else {
      received += *read;
      if (max_body_bytes != 0 && received > max_body_bytes) {
        failed = body_too_large(max_body_bytes);
        break;
      }
      if (auto fed = parser.feed(std::string_view(scratch.get(), *read), collector); !fed)
        broken = std::string(http::to_string(fed.error()));
    }
    if (broken) {
      if (collector.in_file_part())
        failed = IntakeError{IntakeError::Kind::UnreadableFile, fmt::format("Failed to read file: {}", *broken)};
      break;
    }
    if (*read == 0) break;
    if (collector.flush_due()) {
      co_await http::run_blocking(pool, [&collector] { collector.flush(); });
      if (collector.failure()) break;
    }
  }

  if (!failed && !collector.failure()) {
    // Whatever of the body follows the form (a chunked body's last chunk, an
    // epilogue) is the connection's to read; it can then tell whether the
    // client is still there while the upload is worked on.
    body.finished_reading();
    co_await http::run_blocking(pool, [&collector] { collector.flush(); });
  }
  if (failed) {
    co_await http::run_blocking(pool, [&collector] { collector.discard(); });
    co_return fail(std::move(*failed));
  }
  co_return collector.take_form();
}

bool is_yes(std::string_view content) {
  static constexpr std::array<std::string_view, 4> YES = {"1", "on", "yes", "true"};
  return std::any_of(YES.begin(), YES.end(),
                     [content](std::string_view word) { return text::equals_ignoring_case(content, word); });
}

std::string upload_suffix(std::string_view file_name) {
  const auto extension = extension_of(file_name);
  return extension ? fmt::format(".{}", *extension) : std::string(".wav");
}

std::optional<std::string> usable_upload_suffix(std::string_view file_name) {
  const auto extension = extension_of(file_name);
  if (extension && (extension->size() > MAX_EXTENSION_BYTES || extension->find('\0') != std::string_view::npos))
    return std::nullopt;
  return upload_suffix(file_name);
}

}  // namespace orvella::handlers
