/*
 * Collects a multipart upload event by event. on_part_begin decides what the current part is
 * (file, reference clip, yes/no option, other text, or skipped), on_part_data stores its bytes
 * within fixed limits, and on_part_end files the finished part away. The events never touch the
 * disk; they queue work in drop_file_, create_with_, pending_ and close_file_, which flush()
 * carries out in that order. After the first disk failure, later events and flushes are ignored,
 * and take_form reports the first error that applies.
 */
#include "src/app/handlers/form_collector.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>


namespace orvella::handlers {
namespace {

IntakeError not_created(std::string message) { return {IntakeError::Kind::TempFileNotCreated, std::move(message)}; }
IntakeError not_written(std::string message) { return {IntakeError::Kind::TempFileNotWritten, std::move(message)}; }

}  // namespace

FormCollector::FormCollector(std::span<const std::string_view> fields) : fields_(fields) {}

bool* FormCollector::option_named(std::string_view name) {
  if (name == PERSIST_MODEL_FIELD) return &options_.persist_model;
  if (name == WORD_TIMESTAMPS_FIELD) return &options_.word_timestamps;
  if (name == FORCE_SEQUENTIAL_FIELD) return &options_.force_sequential;
  if (name == WORD_SPEAKERS_FIELD) return &options_.word_speakers;
  return nullptr;
}

void FormCollector::on_part_begin(const http::PartHeaders& headers) {
  // Reset first, so the data of a skipped part, including every part after a failure, falls into
  // Current::Skipped.
  current_ = Current::Skipped;
  if (failure_) return;
  // A part without a name, or with a name outside the endpoint's list, is skipped.
  if (!headers.name || std::find(fields_.begin(), fields_.end(), *headers.name) == fields_.end()) return;
  if (*headers.name == FILE_FIELD) {
    current_ = Current::File;
    file_name_ = headers.filename.value_or(std::string(DEFAULT_FILE_NAME));
    // A later file part replaces an earlier one; should it break, the
    // request fails anyway, so the earlier one need not be kept aside. What
    // was waiting for the disk belonged to the earlier part.
    have_file_ = false;
    drop_file_ = true;
    pending_.clear();
    close_file_ = false;
    auto suffix = usable_upload_suffix(file_name_);
    // An unusable name leaves create_with_ empty, so no file is created and take_form later
    // reports UnusableFileName.
    name_usable_ = suffix.has_value();
    create_with_ = std::move(suffix);
  } else if (*headers.name == KNOWN_SPEAKER_REFERENCES_FIELD || *headers.name == KNOWN_SPEAKER_REFERENCES_FIELD_PLAIN) {
    current_ = Current::Reference;
    reference_ = ReferencePart{headers.filename, {}, false};
  } else if (bool* option = option_named(*headers.name)) {
    current_ = Current::Option;
    option_ = option;
    option_text_.clear();
  } else if (text_fields_.size() < MAX_TEXT_FIELDS) {
    current_ = Current::Text;
    text_ = TextField{*headers.name, {}, false};
  }
}

void FormCollector::on_part_data(std::string_view bytes) {
  switch (current_) {
    case Current::File:
      if (name_usable_ && !failure_) pending_.append(bytes);
      break;
    case Current::Option:
      // Only a few bytes can decide a yes/no value: keep one more than the
      // longest yes word, so a long value stays a no without being stored.
      option_text_.append(bytes.substr(0, std::min(bytes.size(), OPTION_BYTES_KEPT - option_text_.size())));
      break;
    case Current::Text: {
      const std::size_t room = MAX_TEXT_FIELD_BYTES - text_.value.size();
      // The flag records that bytes were cut; value keeps at most MAX_TEXT_FIELD_BYTES.
      if (bytes.size() > room) text_.truncated = true;
      text_.value.append(bytes.substr(0, std::min(bytes.size(), room)));
      break;
    }
    case Current::Reference:
      // Beyond the kept number only the count matters.
      if (references_.size() >= MAX_REFERENCE_PARTS || reference_.too_large) break;
      // The check compares against the room left rather than adding the two sizes. An oversized
      // clip is marked and its bytes released, but the part is still kept and counted.
      if (bytes.size() > MAX_REFERENCE_PART_BYTES - reference_.content.size()) {
        reference_.too_large = true;
        reference_.content = std::string();
        break;
      }
      reference_.content.append(bytes);
      break;
    case Current::Skipped:
      break;
  }
}

void FormCollector::on_part_end() {
  if (current_ == Current::File) {
    have_file_ = true;
    close_file_ = name_usable_;
  } else if (current_ == Current::Option) {
    *option_ = is_yes(option_text_);
  } else if (current_ == Current::Text) {
    text_fields_.push_back(std::move(text_));
  } else if (current_ == Current::Reference) {
    ++reference_parts_;
    // Parts past MAX_REFERENCE_PARTS are only counted, so reference_parts_ can exceed
    // references_.size().
    if (references_.size() < MAX_REFERENCE_PARTS) references_.push_back(std::move(reference_));
    reference_ = {};
  }
  current_ = Current::Skipped;
}

void FormCollector::flush() {
  if (failure_) return;
  // An earlier part's writer and kept file go first, before the new part's file is created.
  if (std::exchange(drop_file_, false)) {
    writer_.reset();
    kept_.reset();
    kept_size_ = 0;
  }
  if (create_with_) {
    auto created = TempFileWriter::create(*create_with_);
    create_with_.reset();
    if (!created) {
      failure_ = not_created(fmt::format("Failed to create temp file: {}", created.error().message()));
      discard();
      return;
    }
    writer_.emplace(std::move(*created));
  }
  if (!pending_.empty() && writer_) {
    auto written = writer_->write(pending_);
    pending_.clear();
    if (!written) {
      failure_ = not_written(fmt::format("Failed to write temp file: {}", written.error().message()));
      discard();
      return;
    }
  }
  // Closing turns the writer into the kept file; its size is read before the move, since the
  // writer is gone afterwards.
  if (std::exchange(close_file_, false) && writer_) {
    const std::uint64_t size = writer_->size();
    auto closed = std::move(*writer_).close();
    writer_.reset();
    if (!closed) {
      failure_ = not_written(fmt::format("Failed to write temp file: {}", closed.error().message()));
      discard();
      return;
    }
    kept_.emplace(std::move(*closed));
    kept_size_ = size;
  }
}

void FormCollector::discard() noexcept {
  writer_.reset();
  kept_.reset();
  kept_size_ = 0;
  pending_.clear();
  create_with_.reset();
  close_file_ = false;
  drop_file_ = false;
}

Result<ReceivedUpload, IntakeError> FormCollector::take_form() {
  // The checks run in this order: a disk failure, then no file part, then an unusable name, then
  // no closed file.
  if (failure_) return fail(std::move(*failure_));
  if (!have_file_) return fail(IntakeError{IntakeError::Kind::NoFile, "No file provided"});
  if (!name_usable_)
    return fail(IntakeError{IntakeError::Kind::UnusableFileName, std::string(UNUSABLE_FILE_NAME_MESSAGE)});
  if (!kept_) return fail(not_written("Failed to write temp file: the upload was not written"));
  ReceivedUpload upload{
      UploadForm{std::move(file_name_), options_.persist_model, options_.word_timestamps, options_.force_sequential,
                 options_.word_speakers, std::move(text_fields_), std::move(references_), reference_parts_},
      static_cast<std::size_t>(kept_size_), UploadFile(std::move(*kept_))};
  kept_.reset();
  return upload;
}

}  // namespace orvella::handlers
