#pragma once
// The streaming half of the upload intake: turns the multipart reader's
// events into an UploadForm, writing the file part into its temporary file
// as its bytes arrive.
//
// The events are cheap and come on the I/O thread; the disk work they call
// for is deferred and done by flush(), which blocks and so runs on the
// blocking pool. Between flushes the collector holds at most the file bytes
// that arrived since the last one (flush_due() turns true at FLUSH_BYTES),
// never the whole part.
//
//   FormCollector collector(fields);
//   parser.feed(chunk, collector);           // any number of times
//   if (collector.flush_due()) collector.flush();  // on the pool
//   ...
//   collector.flush();
//   auto form = collector.take_form();
//
// Only the last file part is kept: a new file part drops the file of an
// earlier one. A failure to create or write the file (TempFileNotCreated,
// TempFileNotWritten) is kept in failure(); the collector then ignores
// everything else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/temp_file.h"
#include "common/temp_file_writer.h"
#include "src/http/multipart.h"
#include "src/app/handlers/intake_error.h"
#include "src/app/handlers/upload.h"
#include "src/http/http_types.h"

namespace orvella::handlers {

class FormCollector final : public http::PartSink {
 public:
  static constexpr std::size_t FLUSH_BYTES = 1024 * 1024;

  // fields: the endpoint's recognised field names; others are skipped.
  explicit FormCollector(std::span<const std::string_view> fields);

  void on_part_begin(const http::PartHeaders& headers) override;
  void on_part_data(std::string_view bytes) override;
  void on_part_end() override;

  // Enough file bytes wait for flush() to be worth a trip to the disk.
  bool flush_due() const noexcept { return pending_.size() >= FLUSH_BYTES; }
  // Does the waiting disk work: drops an earlier part's file, creates the
  // current part's file, writes the waiting bytes, closes a finished part's
  // file. Blocks.
  void flush();
  // Removes every file of this form (blocks; for failure paths, so the
  // removal of a large file happens on the pool too).
  void discard() noexcept;

  // The first disk failure.
  const std::optional<IntakeError>& failure() const noexcept { return failure_; }
  // Inside a file part (its end not seen yet).
  bool in_file_part() const noexcept { return current_ == Current::File; }

  // The form, after the body ended and the last flush(). Errors: NoFile "No
  // file provided" when no file part was read, UnusableFileName
  // UNUSABLE_FILE_NAME_MESSAGE when the kept file part's name cannot give a
  // temporary file's suffix, and failure().
  Result<ReceivedUpload, IntakeError> take_form();

 private:
  enum class Current { Skipped, File, Option, Text, Reference };
  static constexpr std::size_t OPTION_BYTES_KEPT = 5;

  struct Options {
    bool persist_model = false;
    bool word_timestamps = false;
    bool force_sequential = false;
    bool word_speakers = false;
  };
  bool* option_named(std::string_view name);

  std::span<const std::string_view> fields_;
  Options options_;
  Current current_ = Current::Skipped;
  bool* option_ = nullptr;
  std::string option_text_;
  TextField text_;
  std::vector<TextField> text_fields_;
  ReferencePart reference_;
  std::vector<ReferencePart> references_;
  std::size_t reference_parts_ = 0;

  // The file part as the events describe it.
  std::string file_name_;      // of the part being read or last read
  bool name_usable_ = true;    // its suffix can name a temporary file
  bool have_file_ = false;     // a file part ended (the last one is kept)

  // Disk work waiting for flush().
  bool drop_file_ = false;                  // drop the writer and the kept file first
  std::optional<std::string> create_with_;  // then create a file with this suffix
  std::string pending_;                     // then write these bytes
  bool close_file_ = false;                 // then close it: the part is complete

  // On disk.
  std::optional<TempFileWriter> writer_;    // the part being written
  std::optional<TempFile> kept_;            // the last complete file part
  std::uint64_t kept_size_ = 0;
  std::optional<IntakeError> failure_;
};

}  // namespace orvella::handlers
