/*
 * Turns the upload form's speaker fields into diarization hints, then into engine options.
 * read_diarization_hints scans the text fields once and checks each count and how num, min and max
 * agree. It then caps and validates the known speaker names, pairs them by position with the
 * reference parts, and reads each reference as an uploaded file or a base64 data: URL.
 * diarization_options copies the counts and, only when known speakers were given, runs the
 * engine's voice preparation on the blocking pool. known_voices_failure maps that preparation's
 * error to a field error or an engine error. Each step returns the first problem it finds.
 */
#include "src/app/handlers/diarization_hints.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"
#include "src/app/handlers/data_url.h"

namespace orvella::handlers {
namespace {

HintError error(std::string_view field, std::string message) { return HintError{std::string(field), std::move(message)}; }

// A count field's value: nullopt when empty, 0 when it is not a whole number
// in range.
std::optional<std::size_t> read_count(const TextField& field) {
  // A truncated value counts as given even when it is empty, so it is reported as invalid instead
  // of treated as absent.
  if (field.value.empty() && !field.truncated) return std::nullopt;
  const std::string_view text = field.value;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Every byte must be consumed and be a digit. The value 0 and anything above MAX_SPEAKER_COUNT
  // also map to 0, which the caller reads as invalid. Example: "3x" stops parsing at 'x', so end
  // falls short and 0 is returned.
  const bool whole = !field.truncated && ec == std::errc{} && end == text.data() + text.size() &&
                     std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!whole || value == 0 || value > MAX_SPEAKER_COUNT) return 0;
  return static_cast<std::size_t>(value);
}

// No C0 or C1 control character and no DEL, in valid UTF-8.
bool usable_name(const TextField& field) {
  const std::string_view name = field.value;
  if (field.truncated || name.empty() || name.size() > MAX_SPEAKER_NAME_BYTES || !text::is_valid_utf8(name))
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    // Rejects C0 controls below 0x20 and DEL. Because the text already passed the UTF-8 check,
    // testing for C2 followed by 0x80..0x9F is enough to catch C1 controls.
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  return true;
}

std::string reference_field(std::size_t index) {
  const std::string_view name = KNOWN_SPEAKER_REFERENCES_FIELD;
  // Replaces the field name's final character with the index and a closing bracket. A name ending
  // in "[]" therefore becomes "...[2]" for index 2.
  return fmt::format("{}{}]", name.substr(0, name.size() - 1), index);
}

Result<diarizer::SpeakerReference, HintError> read_reference(const ReferencePart& part, std::size_t index,
                                                              std::string name) {
  const auto too_large = [&] {
    return error(KNOWN_SPEAKER_REFERENCES_FIELD,
                 fmt::format("{} is larger than {} bytes", reference_field(index), diarizer::MAX_REFERENCE_BYTES));
  };
  if (part.too_large) return fail(too_large());
  // A part with a file name is an uploaded file. Its bytes are kept as they are, with the suffix
  // taken from the file name, or ".audio" when no usable suffix is found.
  if (part.file_name) {
    if (part.content.size() > diarizer::MAX_REFERENCE_BYTES) return fail(too_large());
    return diarizer::SpeakerReference{std::move(name), part.content,
                                      usable_upload_suffix(*part.file_name).value_or(".audio")};
  }
  auto url = parse_data_url(part.content, diarizer::MAX_REFERENCE_BYTES);
  if (!url) {
    // Tell a URL that is merely too large from one that is not a data: URL.
    if (parse_data_url(part.content, SIZE_MAX)) return fail(too_large());
    return fail(error(KNOWN_SPEAKER_REFERENCES_FIELD,
                      fmt::format("{} must be an audio file or a base64 data: URL of audio", reference_field(index))));
  }
  return diarizer::SpeakerReference{std::move(name), std::move(url->content), suffix_for_media_type(url->media_type)};
}

}  // namespace

Result<DiarizationHints, HintError> read_diarization_hints(const UploadForm& form) {
  std::optional<std::size_t> num, min, max;
  std::vector<const TextField*> names;
  for (const auto& field : form.text_fields) {
    // Text fields other than the three counts and the two name spellings are ignored. A repeated
    // count field overwrites the earlier value.
    std::optional<std::size_t>* count = field.name == NUM_SPEAKERS_FIELD   ? &num
                                        : field.name == MIN_SPEAKERS_FIELD ? &min
                                        : field.name == MAX_SPEAKERS_FIELD ? &max
                                                                           : nullptr;
    if (count) {
      const auto value = read_count(field);
      // read_count marks invalid input with 0 and an absent value with nullopt. Comparing against
      // size_t{0} catches only the invalid case.
      if (value == std::size_t{0})
        return fail(error(field.name, fmt::format("{} must be a whole number from 1 to {}", field.name,
                                                  MAX_SPEAKER_COUNT)));
      *count = value;
    } else if (field.name == KNOWN_SPEAKER_NAMES_FIELD || field.name == KNOWN_SPEAKER_NAMES_FIELD_PLAIN) {
      names.push_back(&field);
    }
  }

  DiarizationHints hints;
  if (min && max && *min > *max)
    return fail(error(MIN_SPEAKERS_FIELD,
                      fmt::format("min_speakers ({}) must not be greater than max_speakers ({})", *min, *max)));
  if (num && min && *num < *min)
    return fail(error(NUM_SPEAKERS_FIELD,
                      fmt::format("num_speakers ({}) contradicts min_speakers ({})", *num, *min)));
  if (num && max && *num > *max)
    return fail(error(NUM_SPEAKERS_FIELD,
                      fmt::format("num_speakers ({}) contradicts max_speakers ({})", *num, *max)));
  // num_speakers, when given, fixes both bounds; otherwise a missing bound stays 0. Example:
  // min_speakers=2 alone gives min 2 and max 0.
  hints.min_speakers = num ? *num : min.value_or(0);
  hints.max_speakers = num ? *num : max.value_or(0);

  const std::size_t limit = diarizer::MAX_KNOWN_SPEAKERS;
  if (names.size() > limit)
    return fail(error(KNOWN_SPEAKER_NAMES_FIELD,
                      fmt::format("At most {} known speakers can be given, not {}", limit, names.size())));
  if (form.reference_parts > limit)
    return fail(error(KNOWN_SPEAKER_REFERENCES_FIELD,
                      fmt::format("At most {} known speakers can be given, not {}", limit, form.reference_parts)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!usable_name(*names[i]))
      return fail(error(KNOWN_SPEAKER_NAMES_FIELD,
                        fmt::format("known_speaker_names[{}] must be 1 to {} bytes of UTF-8 text without control "
                                    "characters",
                                    i, MAX_SPEAKER_NAME_BYTES)));
  }
  // Names and references pair by position, so their counts must match. The error names the field
  // that has fewer entries.
  if (names.size() != form.references.size())
    return fail(error(names.size() < form.references.size() ? KNOWN_SPEAKER_NAMES_FIELD
                                                            : KNOWN_SPEAKER_REFERENCES_FIELD,
                      fmt::format("known_speaker_names[] and known_speaker_references[] must come in pairs: {} "
                                  "names, {} references",
                                  names.size(), form.references.size())));
  // Each name's text is copied into its reference. The first unreadable reference ends the loop
  // with its error.
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto reference = read_reference(form.references[i], i, names[i]->value);
    if (!reference) return fail(std::move(reference).error());
    hints.known_speakers.push_back(std::move(*reference));
  }
  return hints;
}

DiarizationOptionsFailure known_voices_failure(const diarizer::ReferenceError& failure) {
  using Kind = diarizer::ReferenceError::Kind;
  // An unusable clip is reported as the client's field error. Cancellation becomes the diarizer's
  // canceled error, and any other failure an IoError naming the clip's field.
  if (failure.kind == Kind::Unusable)
    return error(KNOWN_SPEAKER_REFERENCES_FIELD, fmt::format("{} {}", reference_field(failure.index), failure.reason));
  auto cause = failure.kind == Kind::Canceled
                   ? EngineError::canceled(Engine::Diarizer)
                   : EngineError{Engine::Diarizer, EngineError::Kind::IoError,
                                 fmt::format("{} {}", reference_field(failure.index), failure.reason)};
  auto message = cause.to_string();
  return EndpointFailure{std::move(cause), std::move(message)};
}

boost::asio::awaitable<Result<diarizer::DiarizationOptions, DiarizationOptionsFailure>> diarization_options(
    const AppState& state, EndpointRun& run, const DiarizationHints& hints) {
  diarizer::DiarizationOptions options;
  options.min_speakers = hints.min_speakers;
  options.max_speakers = hints.max_speakers;
  // When the hints report empty, the options carry only the copied counts and nothing is logged.
  // With counts but no known speakers, the line below logs and then returns without preparing
  // voices.
  if (hints.empty()) co_return options;
  run.info(fmt::format("Speaker hints: min_speakers={}, max_speakers={}, known speakers={}", hints.min_speakers,
                       hints.max_speakers, hints.known_speakers.size()));
  if (hints.known_speakers.empty()) co_return options;

  // hints is captured by reference. It belongs to the caller, and this coroutine stays suspended
  // until the blocking call has returned.
  auto prepare = [engine = state.diarizer, &hints, stop = run.stop()] {
    return engine->prepare_known_voices(hints.known_speakers, stop);
  };
  auto voices = co_await run.blocking(prepare);
  if (!voices) co_return fail(known_voices_failure(voices.error()));
  options.known_voices = std::move(*voices);
  co_return options;
}

}  // namespace orvella::handlers
