/*
 * Reads a multipart upload into an UploadForm and writes it to a temporary file. read_upload feeds
 * body chunks from a fixed scratch buffer to multipart::FormParser, which calls FormCollector's
 * begin, data and end hooks for each part. The collector buffers the file part, decodes listed
 * yes/no options with is_yes and keeps other listed fields as bounded text. write_upload then
 * picks a suffix from the sent file name and writes the buffered bytes into a newly created
 * temporary file.
 */
#include "src/handlers/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "src/handlers/error_response.h"
#include "src/handlers/multipart.h"

namespace orvella::handlers {
namespace {

using boost::beast::http::status;

constexpr std::size_t SCRATCH_BYTES = 256 * 1024;
constexpr std::string_view INVALID_BOUNDARY = "Invalid `boundary` for `multipart/form-data` request";

http::Response bad_request(std::string_view message) {
  return error_response(status::bad_request, "Bad Request", message);
}

http::Response internal_error(std::string_view message) {
  return error_response(status::internal_server_error, "Internal Server Error", message);
}

// Maps a field name to the form member it sets. nullptr means the name is not an option, so a
// listed part with that name is kept as text.
bool* option_of(UploadForm& form, std::string_view name) {
  if (name == PERSIST_MODEL_FIELD) return &form.persist_model;
  if (name == WORD_TIMESTAMPS_FIELD) return &form.word_timestamps;
  if (name == FORCE_SEQUENTIAL_FIELD) return &form.force_sequential;
  if (name == WORD_SPEAKERS_FIELD) return &form.word_speakers;
  return nullptr;
}

// Turns the parser's events into an UploadForm.
class FormCollector final : public multipart::PartSink {
 public:
  explicit FormCollector(std::span<const std::string_view> fields) : fields_(fields) {}

  void on_part_begin(const multipart::PartHeaders& headers) override {
    current_ = Current::Skipped;
    // Every part starts as Skipped. Parts with no name, or with a name missing from the endpoint's
    // list, stay Skipped and their data is dropped.
    if (!headers.name || std::find(fields_.begin(), fields_.end(), *headers.name) == fields_.end()) return;
    if (*headers.name == FILE_FIELD) {
      current_ = Current::File;
      pending_file_name_ = headers.filename.value_or(std::string(DEFAULT_FILE_NAME));
      // A later file part replaces an earlier one; should it break, the
      // request fails anyway, so the earlier one need not be kept aside.
      form_.data.clear();
      // have_file_ becomes true again only in on_part_end, so a file counts only once some file
      // part has ended.
      have_file_ = false;
    } else if (bool* option = option_of(form_, *headers.name)) {
      current_ = Current::Option;
      option_ = option;
      option_text_.clear();
    } else if (form_.text_fields.size() < MAX_TEXT_FIELDS) {
      current_ = Current::Text;
      text_ = TextField{*headers.name, {}, false};
    }
  }

  void on_part_data(std::string_view bytes) override {
    switch (current_) {
      case Current::File:
        form_.data.append(bytes);
        break;
      case Current::Option:
        // Only a few bytes can decide a yes/no value: keep one more than the
        // longest yes word, so a long value stays a no without being stored.
        option_text_.append(bytes.substr(0, std::min(bytes.size(), OPTION_BYTES_KEPT - option_text_.size())));
        break;
      case Current::Text: {
        // room cannot underflow, because value never grows past MAX_TEXT_FIELD_BYTES. With 250
        // bytes stored and 10 arriving, room is 6: six bytes are kept and truncated is set.
        const std::size_t room = MAX_TEXT_FIELD_BYTES - text_.value.size();
        if (bytes.size() > room) text_.truncated = true;
        text_.value.append(bytes.substr(0, std::min(bytes.size(), room)));
        break;
      }
      case Current::Skipped:
        break;
    }
  }

  // Values are committed only here, so a part whose data stopped before its end leaves the form as
  // it was. An option keeps its earlier value, and a text field is not added.
  void on_part_end() override {
    if (current_ == Current::File) {
      form_.file_name = std::move(pending_file_name_);
      have_file_ = true;
    } else if (current_ == Current::Option) {
      *option_ = is_yes(option_text_);
    } else if (current_ == Current::Text) {
      form_.text_fields.push_back(std::move(text_));
    }
    // Returning to Skipped makes in_file_part false between parts, so a break after the file part
    // has ended is not reported as a file failure.
    current_ = Current::Skipped;
  }

  bool in_file_part() const { return current_ == Current::File; }
  bool have_file() const { return have_file_; }
  UploadForm take_form() { return std::move(form_); }

 private:
  enum class Current { Skipped, File, Option, Text };
  // Five is one more than the length of true, the longest yes word. So trueee is kept as truee and
  // reads as no.
  static constexpr std::size_t OPTION_BYTES_KEPT = 5;

  std::span<const std::string_view> fields_;
  UploadForm form_;
  bool have_file_ = false;
  Current current_ = Current::Skipped;
  std::string pending_file_name_;
  bool* option_ = nullptr;
  std::string option_text_;
  TextField text_;
};

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The extension of the last component of a '/'-separated path, if any.
std::optional<std::string_view> extension_of(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view last;
  // Walks the components from the end. For dir/talk.MP3/ the first component is empty and skipped,
  // then talk.MP3 is taken.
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
  // No dot, or a dot only at the start as in .hidden, means no extension. A name ending in a dot
  // gives an empty extension, so the suffix is a lone dot.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

// Opens the existing file again, truncates it and writes all bytes.
Result<void, std::error_code> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_CREAT is absent, so the file must already exist; write_upload gets it from TempFile::create.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      // A write interrupted by a signal is retried. A short write loops on the rest through
      // remove_prefix.
      if (errno == EINTR) continue;
      const auto error = last_os_error();
      ::close(fd);
      return fail(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // close reports delayed write errors on some file systems.
  if (::close(fd) != 0) return fail(last_os_error());
  return {};
}

}  // namespace

Result<std::string, http::Response> upload_boundary(const http::RequestHead& head) {
  const auto content_type = head.headers[boost::beast::http::field::content_type];
  if (auto boundary = multipart::boundary_from_content_type(content_type)) return std::move(*boundary);
  http::Response response{status::bad_request, 11};
  response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(INVALID_BOUNDARY);
  return fail(std::move(response));
}

boost::asio::awaitable<Result<UploadForm, http::Response>> read_upload(http::BodySource& body,
                                                                       std::string_view boundary,
                                                                       std::span<const std::string_view> fields) {
  multipart::FormParser parser(boundary);
  FormCollector collector(fields);
  const auto scratch = std::make_unique<char[]>(SCRATCH_BYTES);

  // Reading stops as soon as the parser reports the form complete, so bytes after that point are
  // never read.
  while (!parser.complete()) {
    auto read = co_await body.read_some(std::span<char>(scratch.get(), SCRATCH_BYTES));
    std::optional<std::string> broken;  // why the form could not be read on
    if (!read) {
      broken = std::move(read).error();
    } else if (*read == 0) {
      if (auto end = parser.finish(); !end) broken = std::string(multipart::to_string(end.error()));
    } else if (auto fed = parser.feed(std::string_view(scratch.get(), *read), collector); !fed) {
      broken = std::string(multipart::to_string(fed.error()));
    }
    if (broken) {
      // Only a break inside the file part fails the request. Anywhere else, reading stops and the
      // parts ended so far are used.
      if (collector.in_file_part()) co_return fail(bad_request(fmt::format("Failed to read file: {}", *broken)));
      break;
    }
    if (*read == 0) break;
  }

  // This check follows every way out of the loop, so a form with no completed file part gets a 400
  // whether it ended cleanly or broke.
  if (!collector.have_file()) co_return fail(bad_request("No file provided"));
  co_return collector.take_form();
}

bool is_yes(std::string_view content) {
  static constexpr std::array<std::string_view, 4> YES = {"1", "on", "yes", "true"};
  // Lengths are compared first, then each content byte is folded to lower case and checked against
  // the lower-case word. On and TRUE are yes; yes with a trailing space is not.
  return std::any_of(YES.begin(), YES.end(), [content](std::string_view word) {
    return content.size() == word.size() &&
           std::equal(content.begin(), content.end(), word.begin(), [](char c, char w) { return lower_ascii(c) == w; });
  });
}

std::string upload_suffix(std::string_view file_name) {
  const auto extension = extension_of(file_name);
  // talk.mp3 gives .mp3; a name without an extension gets .wav.
  return extension ? fmt::format(".{}", *extension) : std::string(".wav");
}

Result<UploadFile, http::Response> write_upload(const UploadForm& form) {
  auto temp = TempFile::create(upload_suffix(form.file_name));
  if (!temp) return fail(internal_error(fmt::format("Failed to create temp file: {}", temp.error().message())));
  if (auto written = write_whole_file(temp->path(), form.data.view()); !written) {
    return fail(internal_error(fmt::format("Failed to write temp file: {}", written.error().message())));
  }
  return UploadFile(std::move(*temp));
}

}  // namespace orvella::handlers
