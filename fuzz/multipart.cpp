// Fuzzes the multipart form reader: a Content-Type value, then a body that is
// parsed once whole and once cut into chunks of fuzzer-chosen sizes. Both
// readings must report the same parts, content and outcome.
//
//   fuzz_multipart -max_len=4096 -jobs=1 corpus/

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "src/http/multipart.h"

namespace {

using orvella::multipart::FormError;
using orvella::multipart::FormParser;
using orvella::multipart::PartHeaders;

// Events in a canonical form: adjacent data slices merged.
class Recorder : public orvella::multipart::PartSink {
 public:
  std::vector<std::string> events;

  void on_part_begin(const PartHeaders& headers) override {
    if (inside_) std::abort();
    inside_ = true;
    events.push_back("B" + headers.name.value_or("<none>") + "\n" + headers.filename.value_or("<none>"));
  }
  void on_part_data(std::string_view bytes) override {
    if (!inside_ || bytes.empty()) std::abort();
    if (events.empty() || events.back().front() != 'D') events.push_back("D");
    events.back() += bytes;
  }
  void on_part_end() override {
    if (!inside_) std::abort();
    inside_ = false;
    events.push_back("E");
  }

 private:
  bool inside_ = false;
};

struct Reading {
  std::vector<std::string> events;
  std::optional<FormError> error;
  bool in_part = false;
  bool complete = false;

  bool operator==(const Reading&) const = default;
};

Reading read(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& chunk_sizes) {
  FormParser parser(boundary);
  Recorder recorder;
  Reading reading;
  std::size_t next = 0;
  for (std::size_t size : chunk_sizes) {
    if (next >= body.size()) break;
    size = std::min(size, body.size() - next);
    if (auto r = parser.feed(body.substr(next, size), recorder); !r) reading.error = r.error();
    next += size;
  }
  if (next < body.size()) {
    if (auto r = parser.feed(body.substr(next), recorder); !r) reading.error = r.error();
  }
  if (auto r = parser.finish(); !r) {
    if (reading.error && *reading.error != r.error()) std::abort();  // errors are sticky
    reading.error = r.error();
  }
  reading.in_part = parser.in_part();
  reading.complete = parser.complete();
  reading.events = std::move(recorder.events);
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string content_type = input.ConsumeRandomLengthString(100);
  const std::string boundary = orvella::multipart::boundary_from_content_type(content_type).value_or("XyZ");
  const std::string body = input.ConsumeRandomLengthString(size);
  std::vector<std::size_t> chunk_sizes;
  while (input.remaining_bytes() > 0) chunk_sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 300));

  const Reading whole = read(boundary, body, {});
  const Reading split = read(boundary, body, chunk_sizes);
  if (!(whole == split)) std::abort();
  if (whole.complete == whole.error.has_value()) std::abort();
  return 0;
}
