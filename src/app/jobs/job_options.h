#pragma once
// A job's options, kept with its record as a JSON object and turned back into
// the very form the synchronous endpoints read, so that a job runs exactly as
// the same upload sent to them would:
//   {"persist_model":false,"word_timestamps":true,"force_sequential":false,
//    "word_speakers":false,"fields":[["name","value"],...]}
// "fields" holds the form's text fields as received (in order, repeats kept),
// so options read from text fields reach the run without a change here.

#include <optional>
#include <string>

#include "src/app/handlers/upload.h"

namespace orvella::jobs {

// The form's options (not its file) as the stored JSON text.
std::string options_json(const handlers::UploadForm& form);

// The form back from the stored text (file_name left empty); nullopt when the
// text is not an object of this shape.
std::optional<handlers::UploadForm> form_from_options(const std::string& json);

}  // namespace orvella::jobs
