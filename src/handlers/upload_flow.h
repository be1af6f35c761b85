#pragma once
// The intake steps every upload endpoint takes before calling its engine:
// boundary check, the size limit, and reading the form with its file part
// written straight to its temporary file.

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "src/handlers/upload.h"
#include "src/http_types.h"

namespace orvella::handlers {

// The received upload, or the complete error answer of the intake. A body
// whose Content-Length is over the state's max_upload_bytes is answered 413
// before any of it is read.
boost::asio::awaitable<Result<ReceivedUpload, http::Response>> receive_upload(
    http::RequestContext& context, std::span<const std::string_view> fields);

}  // namespace orvella::handlers
