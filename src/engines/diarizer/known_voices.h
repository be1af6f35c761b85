#pragma once
// Reference clips of known speakers, as a client sends them, made into the
// samples the diarization engine embeds. Each clip goes through the same
// preparation as an upload (prepare_audio: FFmpeg restricted to its
// single-file demuxers, the server's bound on FFmpeg children, the request's
// stop), from a temporary file that is removed as soon as the clip has been
// read. Conversion stops one second past MAX_REFERENCE_SECONDS, so a long
// clip costs no more than a short one.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/diarizer/options.h"

namespace orvella::diarizer {

// Bounds on what known speakers may cost a request.
inline constexpr std::size_t MAX_KNOWN_SPEAKERS = 8;
inline constexpr std::size_t MAX_REFERENCE_BYTES = 2 * 1024 * 1024;  // one clip's file, as sent
inline constexpr double MIN_REFERENCE_SECONDS = 2.0;
inline constexpr double MAX_REFERENCE_SECONDS = 10.0;

// A clip as sent: its file's bytes (at most MAX_REFERENCE_BYTES) and the
// suffix its temporary file gets (".wav", ".mp3", ...; FFmpeg reads the
// content, the suffix only helps it guess).
struct SpeakerReference {
  std::string name;
  std::string audio;
  std::string suffix = ".audio";
};

struct ReferenceError {
  enum class Kind {
    Unusable,  // not decodable audio, or outside the duration bounds: the client's fault
    Io,        // the temporary file could not be made or written
    Canceled,  // the request's stop was requested
  };
  Kind kind;
  std::size_t index;   // of the reference at fault
  std::string reason;  // what is wrong with it, e.g. "lasts 1.25 seconds; a reference must last 2 to 10 seconds"
};

// The samples of every clip, in order, with its name; the first failing clip
// ends the work. Blocks (FFmpeg children); call it from the blocking pool.
Result<std::vector<KnownVoice>, ReferenceError> prepare_known_voices(
    const std::optional<std::filesystem::path>& ffmpeg_dir, const audio::AudioBudget& budget,
    std::span<const SpeakerReference> references, std::stop_token stop);

}  // namespace orvella::diarizer
