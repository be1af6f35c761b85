#pragma once
// The intake steps every upload endpoint takes before calling its engine:
// boundary check, form reading, and writing the upload to its temporary file
// (on the blocking pool, since the write is proportional to the upload).

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "src/app/handlers/upload.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

struct ReceivedUpload {
  UploadForm form;         // its data is released once written to the file
  std::size_t size = 0;    // the upload's length in bytes
  UploadFile file;         // removed when this goes away
};

// The received upload, or the complete error answer of the intake.
boost::asio::awaitable<Result<ReceivedUpload, http::Response>> receive_upload(
    http::RequestContext& context, std::span<const std::string_view> fields);

}  // namespace orvella::handlers
