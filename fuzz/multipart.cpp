// Fuzzes the multipart form reader: a Content-Type value, then a body that is
// parsed once whole and once cut into chunks of fuzzer-chosen sizes. Both
// readings must report the same parts, content and outcome.
//
// The same two readings also go through the upload intake's streaming writer
// (FormCollector), flushed to disk once at the end for the whole body and
// after every chunk for the cut one: both must give the same answer or the
// same temporary file, holding exactly the last file part's content, and
// leave nothing behind in the temporary directory.
//
//   fuzz_multipart -max_len=4096 -jobs=1 corpus/

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fuzzer/FuzzedDataProvider.h>

#include "src/app/handlers/form_collector.h"
#include "src/http/multipart.h"

namespace {

using orvella::http::FormError;
using orvella::http::FormParser;
using orvella::http::PartHeaders;

// Events in a canonical form: adjacent data slices merged.
class Recorder : public orvella::http::PartSink {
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

// What the intake makes of a body: the answer, or the file and options.
struct Intake {
  unsigned status = 0;  // 0: a form was read
  std::string answer;   // the error body
  std::string file_name;
  std::string content;  // read back from the temporary file
  bool persist_model = false;
  bool word_timestamps = false;
  bool force_sequential = false;

  bool operator==(const Intake&) const = default;
};

std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool directory_empty(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) std::abort();
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  ::closedir(dir);
  return empty;
}

// As read_upload drives the collector: stop at the first broken chunk.
Intake collect(const std::string& boundary, std::string_view body, const std::vector<std::size_t>& chunk_sizes,
               bool flush_every_chunk) {
  using orvella::handlers::FormCollector;
  FormParser parser(boundary);
  FormCollector collector(orvella::handlers::INFERENCE_FIELDS);
  bool broken = false;
  std::size_t next = 0;
  auto feed = [&](std::string_view chunk) {
    if (broken || parser.complete()) return;
    if (!parser.feed(chunk, collector)) broken = true;
    if (flush_every_chunk || collector.flush_due()) collector.flush();
  };
  for (std::size_t size : chunk_sizes) {
    if (next >= body.size()) break;
    size = std::min(size, body.size() - next);
    feed(body.substr(next, size));
    next += size;
  }
  if (next < body.size()) feed(body.substr(next));
  if (!broken && !parser.finish()) broken = true;

  Intake intake;
  if (broken && collector.in_file_part()) {
    collector.discard();
    intake.status = 400;
    return intake;
  }
  collector.flush();
  auto upload = collector.take_form();
  if (!upload) {
    const auto answer = orvella::handlers::intake_error_response(upload.error());
    intake.status = answer.result_int();
    intake.answer = answer.body();
    return intake;
  }
  intake.file_name = upload->form.file_name;
  intake.content = file_contents(upload->file.path());
  if (intake.content.size() != upload->size) std::abort();
  intake.persist_model = upload->form.persist_model;
  intake.word_timestamps = upload->form.word_timestamps;
  intake.force_sequential = upload->form.force_sequential;
  return intake;
}

// The content of the last file part that ended, from the reader's events.
std::optional<std::string> last_file_content(const std::vector<std::string>& events) {
  std::optional<std::string> last;
  std::optional<std::string> current;
  for (const auto& event : events) {
    if (event.front() == 'B') {
      current.reset();
      if (event.rfind("Bfile\n", 0) == 0) current.emplace();
    } else if (event.front() == 'D' && current) {
      current->append(event, 1);
    } else if (event.front() == 'E' && current) {
      last = std::move(current);
      current.reset();
    }
  }
  return last;
}

const char* temp_dir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private temporary directory, so that leftovers can be seen.
  static std::string dir = (std::filesystem::temp_directory_path() / "fuzz-multipart-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  ::setenv("TMPDIR", dir.c_str(), 1);
  temp_dir = dir.c_str();
  std::atexit([] { ::rmdir(temp_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string content_type = input.ConsumeRandomLengthString(100);
  const std::string boundary = orvella::http::boundary_from_content_type(content_type).value_or("XyZ");
  const std::string body = input.ConsumeRandomLengthString(size);
  std::vector<std::size_t> chunk_sizes;
  while (input.remaining_bytes() > 0) chunk_sizes.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 300));

  const Reading whole = read(boundary, body, {});
  const Reading split = read(boundary, body, chunk_sizes);
  if (!(whole == split)) std::abort();
  if (whole.complete == whole.error.has_value()) std::abort();

  const Intake whole_intake = collect(boundary, body, {}, false);
  if (!directory_empty(temp_dir)) std::abort();
  const Intake split_intake = collect(boundary, body, chunk_sizes, true);
  if (!directory_empty(temp_dir)) std::abort();
  if (!(whole_intake == split_intake)) std::abort();
  if (whole_intake.status == 0) {
    // Only a complete file part with a usable name gives a form, and the
    // file holds exactly that part's content.
    const auto expected = last_file_content(whole.events);
    if (!expected || *expected != whole_intake.content) std::abort();
  }
  return 0;
}
