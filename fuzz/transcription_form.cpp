// Fuzzes the transcription API's form reading: a multipart body (cut into
// chunks of fuzzer-chosen sizes) read by the upload intake with the API's
// field list, then its text fields read into a request. The text kept must
// stay within its bounds, and a refusal must be a 400 naming a field.
//
//   fuzz_transcription_form -max_len=8192 -jobs=1 corpus/

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fuzzer/FuzzedDataProvider.h>

#include "src/http/blocking_pool.h"
#include "src/app/handlers/upload.h"
#include "src/app/openai/transcription_request.h"

namespace {

using namespace orvella;

constexpr std::string_view BOUNDARY = "fuzzboundary";
constexpr std::string_view FIELDS[] = {"file", "model", "response_format", "timestamp_granularities[]",
                                       "timestamp_granularities", "stream"};

class ChunkedBody final : public http::BodySource {
 public:
  ChunkedBody(std::string bytes, std::vector<std::size_t> sizes) : bytes_(std::move(bytes)), sizes_(std::move(sizes)) {}

  boost::asio::awaitable<Result<std::size_t, std::string>> read_some(std::span<char> buffer) override {
    std::size_t n = sizes_.empty() ? bytes_.size() : sizes_[next_++ % sizes_.size()];
    n = std::min({n, buffer.size(), bytes_.size() - offset_});
    if (n == 0 && offset_ < bytes_.size()) n = 1;
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> sizes_;
  std::size_t offset_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> sizes;
  for (int i = input.ConsumeIntegralInRange(0, 4); i > 0; --i) sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 64));
  ChunkedBody body(input.ConsumeRemainingBytesAsString(), std::move(sizes));

  // The intake writes the file part on a blocking pool; one serves every input.
  static http::BlockingPool pool;
  boost::asio::io_context io;
  std::optional<Result<handlers::ReceivedUpload, handlers::IntakeError>> form;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { form.emplace(co_await handlers::read_upload(body, BOUNDARY, FIELDS, pool)); },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  io.run();
  if (!form || !*form) return 0;

  const auto& texts = (*form)->form.text_fields;
  if (texts.size() > handlers::MAX_TEXT_FIELDS) std::abort();
  std::vector<openai::FieldText> fields;
  for (const auto& t : texts) {
    if (t.value.size() > handlers::MAX_TEXT_FIELD_BYTES) std::abort();
    fields.push_back({t.name, t.value});
  }
  auto request = openai::read_transcription_request(fields);
  if (!request && (request.error().status != 400 || !request.error().param)) std::abort();
  return 0;
}
