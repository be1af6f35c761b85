#pragma once
// What a client may tell the diarization about a recording's speakers, read
// from its form. POST /diarize, POST /inference and the transcription API's
// diarized_json read these fields with this one reader; a job is meant to
// reads them from its form the same way.
//
//   num_speakers                  exactly this many speakers
//   min_speakers, max_speakers    at least / at most this many
//       Whole numbers from 1 to MAX_SPEAKER_COUNT (ASCII digits only); an
//       empty value counts as not sent; when sent twice, the later counts.
//       num_speakers may come with min_speakers or max_speakers only when it
//       lies within them.
//   known_speaker_names[]         a known speaker's name (the brackets may be
//                                 left out): 1 to MAX_SPEAKER_NAME_BYTES bytes
//                                 of UTF-8 without control characters
//   known_speaker_references[]    that speaker's voice, in the same order: an
//                                 audio file part, or a base64 data: URL
//       At most diarizer::MAX_KNOWN_SPEAKERS pairs; each clip at most
//       diarizer::MAX_REFERENCE_BYTES bytes of audio and 2 to 10 seconds
//       long (known_voices.h checks the length when it converts the clip).
//
// Any other value is refused with a 400 naming the field (HintError). With
// none of these fields the hints are empty and the diarization runs exactly
// as without them.
//
// A job reads the same fields at submission (refusing them as the
// synchronous endpoint of its task does) and again when it runs, from its
// stored options and clips.
//
//   auto hints = read_diarization_hints(upload.form);
//   if (!hints) co_return bad_request(hints.error().message);
//   auto options = co_await diarization_options(state, run, *hints);

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>  // before Boost.Asio's awaitable, which needs std::exchange
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "src/app/app_state.h"
#include "src/app/handlers/upload.h"
#include "src/app/handlers/upload_endpoint.h"
#include "src/engines/diarizer/known_voices.h"
#include "src/engines/diarizer/options.h"

namespace orvella::handlers {

inline constexpr std::string_view NUM_SPEAKERS_FIELD = "num_speakers";
inline constexpr std::string_view MIN_SPEAKERS_FIELD = "min_speakers";
inline constexpr std::string_view MAX_SPEAKERS_FIELD = "max_speakers";
inline constexpr std::string_view KNOWN_SPEAKER_NAMES_FIELD = "known_speaker_names[]";
inline constexpr std::string_view KNOWN_SPEAKER_NAMES_FIELD_PLAIN = "known_speaker_names";

inline constexpr std::size_t MAX_SPEAKER_COUNT = 64;
inline constexpr std::size_t MAX_SPEAKER_NAME_BYTES = 64;

inline constexpr std::array<std::string_view, 7> DIARIZATION_HINT_FIELDS = {
    NUM_SPEAKERS_FIELD,          MIN_SPEAKERS_FIELD,
    MAX_SPEAKERS_FIELD,          KNOWN_SPEAKER_NAMES_FIELD,
    KNOWN_SPEAKER_NAMES_FIELD_PLAIN, KNOWN_SPEAKER_REFERENCES_FIELD,
    KNOWN_SPEAKER_REFERENCES_FIELD_PLAIN};

// An endpoint's field list with the hint fields after it.
template <std::size_t N>
constexpr std::array<std::string_view, N + DIARIZATION_HINT_FIELDS.size()> with_diarization_hints(
    const std::array<std::string_view, N>& fields) {
  std::array<std::string_view, N + DIARIZATION_HINT_FIELDS.size()> all{};
  for (std::size_t i = 0; i < N; ++i) all[i] = fields[i];
  for (std::size_t i = 0; i < DIARIZATION_HINT_FIELDS.size(); ++i) all[N + i] = DIARIZATION_HINT_FIELDS[i];
  return all;
}

struct DiarizationHints {
  std::size_t min_speakers = 0;  // 0: no bound; num_speakers sets both
  std::size_t max_speakers = 0;
  std::vector<diarizer::SpeakerReference> known_speakers;  // as sent, in order

  bool empty() const noexcept { return min_speakers == 0 && max_speakers == 0 && known_speakers.empty(); }
};

// A value the client got wrong: a 400 with this message; field is the form
// field at fault as it is spelled with brackets ("known_speaker_names[]"),
// for answers that name it separately.
struct HintError {
  std::string field;
  std::string message;
};

Result<DiarizationHints, HintError> read_diarization_hints(const UploadForm& form);

// The diarization engine's options for the hints: the known speakers' clips
// converted and checked on the blocking pool (empty hints cost nothing).
// Fails with a HintError naming the clip at fault (undecodable, too short or
// long), or with the engine's IoError when a clip could not be stored, its
// Canceled error when the request was stopped.
using DiarizationOptionsFailure = std::variant<HintError, EndpointFailure>;

// How a failure to convert the clips (prepare_known_voices) is reported: an
// unusable clip as the HintError naming it, anything else as the diarizer's
// engine error (Canceled, or IoError naming the clip).
DiarizationOptionsFailure known_voices_failure(const diarizer::ReferenceError& failure);
boost::asio::awaitable<Result<diarizer::DiarizationOptions, DiarizationOptionsFailure>> diarization_options(
    const AppState& state, EndpointRun& run, const DiarizationHints& hints);

}  // namespace orvella::handlers
