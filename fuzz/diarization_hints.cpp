// Fuzzes the speaker hints: form fields of fuzzer-chosen names and values
// and reference parts (text or file) read into hints, and data: URLs
// decoded. What is accepted must stay within its bounds; a refusal must name
// one of the hint fields.
//
//   fuzz_diarization_hints -max_len=4096 -jobs=1 corpus/

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "common/text.h"
#include "src/app/handlers/data_url.h"
#include "src/app/handlers/diarization_hints.h"

namespace {

using namespace orvella;
using namespace orvella::handlers;

// Field names the fuzzer draws from: five named field constants and "model". Drawing with
// replacement lets a form repeat a field or mix hints with other names.
constexpr std::array<std::string_view, 6> NAMES = {NUM_SPEAKERS_FIELD, MIN_SPEAKERS_FIELD, MAX_SPEAKERS_FIELD,
                                                   KNOWN_SPEAKER_NAMES_FIELD, KNOWN_SPEAKER_NAMES_FIELD_PLAIN,
                                                   "model"};

// Aborts on a broken property, which the fuzzer reports as a crash and keeps the input.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);

  // The limit runs from 0 to 64, so a URL's content can exceed it. Accepted content must fit, the
  // media type must carry no parameters, and it must map to a non-empty suffix.
  const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::string url = input.ConsumeRandomLengthString(512);
  if (const auto parsed = parse_data_url(url, limit)) {
    check(parsed->content.size() <= limit);
    check(parsed->media_type.find(';') == std::string::npos);
    check(!suffix_for_media_type(parsed->media_type).empty());
  }

  UploadForm form;
  const int fields = input.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < fields; ++i) {
    const auto name = NAMES[input.ConsumeIntegralInRange<std::size_t>(0, NAMES.size() - 1)];
    // Marks the value as cut short, so reading it with a partial value is exercised too.
    const bool truncated = input.ConsumeBool();
    form.text_fields.push_back({std::string(name), input.ConsumeRandomLengthString(80), truncated});
  }
  const int references = input.ConsumeIntegralInRange(0, 10);
  // The announced count is stored whole, while the loop keeps at most MAX_REFERENCE_PARTS parts,
  // so the count can exceed the parts held.
  form.reference_parts = static_cast<std::size_t>(references);
  for (int i = 0; i < references && form.references.size() < MAX_REFERENCE_PARTS; ++i) {
    ReferencePart part;
    if (input.ConsumeBool()) part.file_name = input.ConsumeRandomLengthString(16);
    part.content = input.ConsumeRandomLengthString(256);
    // Two coin flips make an oversized part rarer, about one in four.
    part.too_large = input.ConsumeBool() && input.ConsumeBool();
    form.references.push_back(std::move(part));
  }

  const auto hints = read_diarization_hints(form);
  if (!hints) {
    const auto& field = hints.error().field;
    check(std::find(DIARIZATION_HINT_FIELDS.begin(), DIARIZATION_HINT_FIELDS.end(), field) !=
          DIARIZATION_HINT_FIELDS.end());
    check(!hints.error().message.empty());
    return 0;
  }
  check(hints->min_speakers <= MAX_SPEAKER_COUNT && hints->max_speakers <= MAX_SPEAKER_COUNT);
  // A max_speakers of zero means no upper bound, so only a non-zero maximum must be at least the
  // minimum.
  check(hints->max_speakers == 0 || hints->min_speakers <= hints->max_speakers);
  check(hints->known_speakers.size() <= diarizer::MAX_KNOWN_SPEAKERS);
  for (const auto& known : hints->known_speakers) {
    check(!known.name.empty() && known.name.size() <= MAX_SPEAKER_NAME_BYTES && text::is_valid_utf8(known.name));
    check(known.audio.size() <= diarizer::MAX_REFERENCE_BYTES);
    // The suffix must be non-empty and hold no slash or NUL byte.
    check(!known.suffix.empty() && known.suffix.find('/') == std::string::npos &&
          known.suffix.find('\0') == std::string::npos);
  }
  return 0;
}
