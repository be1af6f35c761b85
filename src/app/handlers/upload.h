#pragma once
// Upload intake shared by the upload endpoints: the multipart form is read as
// it arrives, the yes/no options decoded and the file part written straight
// into a temporary file that the engines read by path. Memory use does not
// depend on the upload's size.
//
// A handler uses it in this order; each step's error is an IntakeError that
// the handler renders in its answer shape (receive_upload in
// src/app/handlers/upload_endpoint.h does exactly this):
//
//   auto boundary = upload_boundary(ctx.head);
//   if (!boundary) co_return intake_error_response(boundary.error());
//   auto upload = co_await read_upload(ctx.body, *boundary, TRANSCRIBE_FIELDS, ctx.blocking, limit);
//   if (!upload) co_return intake_error_response(upload.error());
//   ... engine call with upload->file.path(); the file is removed when `upload` goes away.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/temp_file.h"
#include "src/app/handlers/intake_error.h"
#include "src/engines/diarizer/known_voices.h"
#include "src/http/blocking_pool.h"
#include "src/http/http_types.h"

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

// The upload in a temporary file, removed when this object goes away.
class UploadFile {
 public:
  explicit UploadFile(TempFile file) noexcept : file_(std::move(file)) {}
  const std::filesystem::path& path() const noexcept { return file_.path(); }

 private:
  TempFile file_;
};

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

// Parts of this name (with or without the brackets) each hold one clip of a
// known speaker's voice: a file part, or a text part with a data: URL. They
// are kept in memory, bounded: at most MAX_REFERENCE_PARTS of them, each up
// to MAX_REFERENCE_PART_BYTES (the largest clip the diarizer takes, as a
// base64 data: URL with room for its media type); later parts are counted
// but not kept, longer ones are marked and their content dropped.
inline constexpr std::string_view KNOWN_SPEAKER_REFERENCES_FIELD = "known_speaker_references[]";
inline constexpr std::string_view KNOWN_SPEAKER_REFERENCES_FIELD_PLAIN = "known_speaker_references";
inline constexpr std::size_t MAX_REFERENCE_PARTS = diarizer::MAX_KNOWN_SPEAKERS;
inline constexpr std::size_t MAX_REFERENCE_PART_BYTES = (diarizer::MAX_REFERENCE_BYTES + 2) / 3 * 4 + 256;

struct ReferencePart {
  std::optional<std::string> file_name;  // set for a file part (one sent with a file name)
  std::string content;                   // empty when too_large
  bool too_large = false;                // longer than MAX_REFERENCE_PART_BYTES
};

// What a read form says besides the file's content.
struct UploadForm {
  std::string file_name;  // as sent, path separators included; DEFAULT_FILE_NAME if none was sent
  bool persist_model = false;
  bool word_timestamps = false;
  bool force_sequential = false;
  bool word_speakers = false;
  std::vector<TextField> text_fields;  // in the order received, repeated names included
  std::vector<ReferencePart> references;  // complete reference parts in the order received, the first few
  std::size_t reference_parts = 0;        // every complete reference part, kept or not
};

// A read form: its fields and the file part's content in its temporary file.
struct ReceivedUpload {
  UploadForm form;
  std::size_t size = 0;  // the upload's length in bytes
  UploadFile file;       // removed when this goes away
};

// The longest file-name extension an upload may have: with the NUL byte, a
// longer one could not be part of the temporary file's name.
inline constexpr std::size_t MAX_EXTENSION_BYTES = 200;
inline constexpr std::string_view UNUSABLE_FILE_NAME_MESSAGE =
    "Invalid file name: its extension must be at most 200 bytes long and contain no NUL byte";

// The boundary of a request whose Content-Type is a multipart form with a
// boundary; otherwise NotMultipartForm with the message "Invalid `boundary`
// for `multipart/form-data` request".
Result<std::string, IntakeError> upload_boundary(const http::RequestHead& head);

// Reads the form from the body as it arrives, part by part; the file part's
// bytes are written into its temporary file on the blocking pool, through a
// buffer of fixed size (FormCollector).
// - Only parts named in `fields` are read (names compare exactly).
// - The last file part wins; options may come before or after it.
// - Listed fields that are not yes/no options are kept as TextFields (a
//   text part that breaks is left out).
// - An option is true exactly when its content is one of "1", "on", "yes",
//   "true" in any letter case (is_yes).
// - If the form breaks outside the file part (malformed, cut off, connection
//   lost), reading stops and what was read so far is used; an option part
//   that breaks keeps the option's earlier value.
// - max_body_bytes (0: no limit) caps the body's length.
// - Once the form is complete the body source is told that nothing more will
//   be read (BodySource::finished_reading).
// Errors: UnreadableFile "Failed to read file: {}" when the form breaks inside
// the file part, NoFile "No file provided" when no file part was read,
// UnusableFileName UNUSABLE_FILE_NAME_MESSAGE, BodyStalled when the body
// stalled (BodySource::timed_out), BodyTooLarge over max_body_bytes, and the
// temporary-file failures of FormCollector. No file is left behind by any of
// them.
boost::asio::awaitable<Result<ReceivedUpload, IntakeError>> read_upload(
    http::BodySource& body, std::string_view boundary, std::span<const std::string_view> fields,
    http::BlockingPool& pool, std::uint64_t max_body_bytes = 0);

// A body over the limit (413); the connection is closed after the answer,
// since the rest of the body is not read.
IntakeError body_too_large(std::uint64_t max_body_bytes);

// The yes/no reading of an option's content: valid UTF-8 that lower-cases to
// "1", "on", "yes" or "true". (No non-ASCII character lower-cases to an ASCII
// letter of these words, so ASCII case folding decides it exactly.)
bool is_yes(std::string_view content);

// The temporary file's suffix for a file name: "." + the extension of its
// last path component, or ".wav" when it has none ("talk.MP3" -> ".MP3",
// "archive.tar.gz" -> ".gz", "name." -> ".", "notes" and ".hidden" -> ".wav").
std::string upload_suffix(std::string_view file_name);

// upload_suffix, or nullopt when the extension cannot be part of a file name
// (a NUL byte, more than MAX_EXTENSION_BYTES).
std::optional<std::string> usable_upload_suffix(std::string_view file_name);

}  // namespace orvella::handlers
