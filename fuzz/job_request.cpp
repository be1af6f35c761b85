// Feeds arbitrary text to what a job request is read with: the query string
// (list and result parameters), the id check that guards every path built
// from an id, and the stored options and chunks read back by a run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/handlers/query_string.h"
#include "src/app/jobs/chunk_codec.h"
#include "src/app/jobs/job_options.h"
#include "src/app/jobs/job_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : orvella::handlers::query_pairs("/v1/jobs?" + text)) {
    // An id that passes the check names nothing but one directory entry.
    if (orvella::jobs::is_valid_job_id(value) &&
        (value.find('/') != std::string::npos || value.find('.') != std::string::npos || value.size() != 22))
      std::abort();
    (void)name;
  }
  if (auto form = orvella::jobs::form_from_options(text)) {
    // What is stored again reads back the same.
    const auto again = orvella::jobs::form_from_options(orvella::jobs::options_json(*form));
    if (!again || again->word_timestamps != form->word_timestamps ||
        again->text_fields.size() != form->text_fields.size())
      std::abort();
  }
  if (auto chunk = orvella::jobs::decode_chunk(text)) {
    auto again = orvella::jobs::decode_chunk(orvella::jobs::encode_chunk(*chunk));
    if (!again || again->segments.size() != chunk->segments.size()) std::abort();
  }
  return 0;
}
