#pragma once
// Upload intake shared by the upload endpoints: the multipart form is read
// into an UploadForm (the audio held in memory, the yes/no options decoded),
// then written to a temporary file that the engines read by path.
//
// A handler uses it in this order; each step's error is the complete answer:
//
//   auto boundary = upload_boundary(ctx.head);
//   if (!boundary) co_return std::move(boundary).error();
//   auto form = co_await read_upload(ctx.body, *boundary, TRANSCRIBE_FIELDS);
//   if (!form) co_return std::move(form).error();
//   auto file = co_await run_blocking(ctx.blocking, [&] { return write_upload(*form); });
//   if (!file) co_return std::move(file).error();
//   ... engine call with file->path(); the file is removed when `file` goes away.
//
// write_upload does blocking file I/O proportional to the upload's size, so
// handlers run it on the blocking pool as above.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/temp_file.h"
#include "src/handlers/byte_buffer.h"
#include "src/http_types.h"

namespace orvella::handlers {

// Form field names.
inline constexpr std::string_view FILE_FIELD = "file";
inline constexpr std::string_view PERSIST_MODEL_FIELD = "persist_model";
inline constexpr std::string_view WORD_TIMESTAMPS_FIELD = "word_timestamps";
inline constexpr std::string_view FORCE_SEQUENTIAL_FIELD = "force_sequential";
inline constexpr std::string_view WORD_SPEAKERS_FIELD = "word_speakers";

// The fields each endpoint recognises; parts with other names are skipped.
inline constexpr std::array<std::string_view, 3> TRANSCRIBE_FIELDS = {FILE_FIELD, PERSIST_MODEL_FIELD,
                                                                      WORD_TIMESTAMPS_FIELD};
inline constexpr std::array<std::string_view, 2> DIARIZE_FIELDS = {FILE_FIELD, PERSIST_MODEL_FIELD};
inline constexpr std::array<std::string_view, 5> INFERENCE_FIELDS = {
    FILE_FIELD, PERSIST_MODEL_FIELD, WORD_TIMESTAMPS_FIELD, FORCE_SEQUENTIAL_FIELD, WORD_SPEAKERS_FIELD};

// The default file name of a file part sent without one.
inline constexpr std::string_view DEFAULT_FILE_NAME = "audio.wav";

// A field of an endpoint's list that is neither the file nor a yes/no option
// is kept as text, bounded: an upload decides nothing about how much memory
// its form fields take.
inline constexpr std::size_t MAX_TEXT_FIELD_BYTES = 256;  // longer values are cut and marked
inline constexpr std::size_t MAX_TEXT_FIELDS = 32;        // later text parts are skipped

struct TextField {
  std::string name;
  std::string value;       // at most MAX_TEXT_FIELD_BYTES bytes of the part's content
  bool truncated = false;  // the content was longer
};

// A read form. read_upload only gives one that holds a file.
struct UploadForm {
  std::string file_name;  // as sent, path separators included; DEFAULT_FILE_NAME if none was sent
  ByteBuffer data;        // the file part's content
  bool persist_model = false;
  bool word_timestamps = false;
  bool force_sequential = false;
  bool word_speakers = false;
  std::vector<TextField> text_fields;  // in the order received, repeated names included
};

// The boundary of a request whose Content-Type is a multipart form with a
// boundary; otherwise the plain-text 400 "Invalid `boundary` for
// `multipart/form-data` request".
Result<std::string, http::Response> upload_boundary(const http::RequestHead& head);

// Reads the form from the body, part by part, through a fixed scratch buffer;
// the file part's bytes go straight into UploadForm::data.
// - Only parts named in `fields` are read (names compare exactly).
// - The last file part wins; options may come before or after it.
// - Listed fields that are not yes/no options are kept as TextFields (a
//   text part that breaks is left out).
// - An option is true exactly when its content is one of "1", "on", "yes",
//   "true" in any letter case (is_yes).
// - If the form breaks outside the file part (malformed, cut off, connection
//   lost), reading stops and what was read so far is used; an option part
//   that breaks keeps the option's earlier value.
// Errors (400): "Failed to read file: {}" when the form breaks inside the
// file part, "No file provided" when no file part was read.
boost::asio::awaitable<Result<UploadForm, http::Response>> read_upload(http::BodySource& body,
                                                                       std::string_view boundary,
                                                                       std::span<const std::string_view> fields);

// The yes/no reading of an option's content: valid UTF-8 that lower-cases to
// "1", "on", "yes" or "true". (No non-ASCII character lower-cases to an ASCII
// letter of these words, so ASCII case folding decides it exactly.)
bool is_yes(std::string_view content);

// The upload in a temporary file, removed when this object goes away.
class UploadFile {
 public:
  explicit UploadFile(TempFile file) noexcept : file_(std::move(file)) {}
  const std::filesystem::path& path() const noexcept { return file_.path(); }

 private:
  TempFile file_;
};

// The temporary file's suffix for a file name: "." + the extension of its
// last path component, or ".wav" when it has none ("talk.MP3" -> ".MP3",
// "archive.tar.gz" -> ".gz", "name." -> ".", "notes" and ".hidden" -> ".wav").
std::string upload_suffix(std::string_view file_name);

// Creates a new temporary file named ".tmp" + 6 random characters +
// upload_suffix(file_name) and writes the whole upload into it.
// Errors (500): "Failed to create temp file: {}", "Failed to write temp
// file: {}" with the system's error text; the file is gone by then.
Result<UploadFile, http::Response> write_upload(const UploadForm& form);

}  // namespace orvella::handlers
