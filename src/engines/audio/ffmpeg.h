#pragma once
// Bringing any audio file to a 16 kHz mono WAV with the ffmpeg and ffprobe
// executables, and cutting time ranges out of it.
//
// The executables are `ffmpeg` and `ffprobe` inside one directory, run as
// child processes with fixed argument lists (no shell). Every call blocks
// until its child has exited.
//
// Uploads are hostile: every command that reads one restricts FFmpeg to the
// single-file containers of INPUT_FORMATS, so that no playlist, manifest or
// script can make it open other files or URLs. Each call may be bounded by
// ChildControl: a server-wide number of children at once, and the request's
// stop, which kills its child.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/log.h"
#include "common/result.h"
#include "common/temp_file.h"
#include "src/engines/audio/child_slots.h"
#include "src/engines/audio/direct_wav.h"
#include "src/engines/audio/ffmpeg_error.h"
#include "src/engines/audio/probe_json.h"

namespace orvella::audio {

// The directory of the executables from the `ffmpeg` setting: an existing
// regular file (symbolic links followed) gives its parent directory, an
// existing directory gives itself; no setting, or anything else, gives none.
// Never fails; nothing is checked for being executable.
std::optional<std::filesystem::path> resolve_ffmpeg_dir(const std::optional<std::filesystem::path>& setting);

// The input demuxers FFmpeg may use on an upload (its -format_whitelist):
// containers that hold their media in the one file. Everything that opens
// further files or URLs (hls, dash, concat, sdp, image sequences, ...) is
// refused, and FFmpeg exits unsuccessfully ("Format not on whitelist").
inline constexpr std::string_view INPUT_FORMATS =
    "wav,w64,mp3,flac,ogg,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,aiff,caf,au,asf,avi,mpegts,amr,amrnb,amrwb";

// What bounds one call's child: a slot of the server-wide bound, taken
// before the child starts and given back after it was reaped (no slots: no
// bound), and the request's stop, which kills the child, or keeps it from
// starting. A stopped call fails with IoError carrying operation_canceled.
struct ChildControl {
  ChildSlots* slots = nullptr;
  std::stop_token stop;
};

// Runs `ffprobe -v quiet -print_format json -show_format -show_streams
// -format_whitelist <INPUT_FORMATS> <input>` and reads the first audio
// stream. Errors: IoError (cannot start, stopped), ProbeFailed (unsuccessful
// exit), ParseError, NoAudioStream.
Result<AudioInfo, FFmpegError> probe_audio(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                           const ChildControl& control = {});

struct ConvertOptions {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> codec;
  std::optional<std::string> bitrate;
  bool overwrite = false;
  bool quiet = false;
  // Seconds of output after which ffmpeg stops reading (its output -t).
  std::optional<double> max_seconds;

  // What both engines use: 16 kHz, one channel, overwrite, quiet.
  static ConvertOptions mono_16k();
};

// Runs `ffmpeg -format_whitelist <INPUT_FORMATS> -i <input> [-ar R] [-ac C]
// [-codec:a X] [-b:a B] [-t MAX] [-y] [-loglevel error] <output>`. Gives the
// child's standard output. Errors: IoError, ExecutionFailed.
Result<std::string, FFmpegError> convert_audio(const std::filesystem::path& ffmpeg_dir,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output, const ConvertOptions& options,
                                               const ChildControl& control = {});

// Runs `ffmpeg -ss <start> -format_whitelist <INPUT_FORMATS> -i <input> -t
// <duration> [-ar R] [-ac C] -y <output>` with the times written by
// format_seconds. Errors: IoError, ExecutionFailed.
Result<void, FFmpegError> extract_segment(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                          const std::filesystem::path& output, double start, double duration,
                                          std::optional<std::uint32_t> sample_rate,
                                          std::optional<std::uint32_t> channels, const ChildControl& control = {});

// The shortest decimal text that reads back as `seconds`, never with an
// exponent or a trailing ".0": 0.0 -> "0", 240.0 -> "240", 12.5 -> "12.5".
std::string format_seconds(double seconds);

// The audio an engine reads: the input itself when it already is what the
// readers take (direct_wav.h), else a converted copy in a temporary file
// that this object owns and removes when it is destroyed. Either way a
// 16 kHz mono 16-bit PCM RIFF WAV holding `samples()` samples.
class PreparedAudio {
 public:
  static PreparedAudio original(std::filesystem::path input, std::uint64_t samples) {
    return PreparedAudio(std::move(input), std::nullopt, samples);
  }
  static PreparedAudio converted(TempFile file, std::uint64_t samples) {
    std::filesystem::path path = file.path();
    return PreparedAudio(std::move(path), std::move(file), samples);
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_converted() const noexcept { return intermediate_.has_value(); }
  // The samples the file really holds (never a header's claim beyond it).
  std::uint64_t samples() const noexcept { return samples_; }
  double duration_seconds() const noexcept { return static_cast<double>(samples_) / TARGET_SAMPLE_RATE; }

 private:
  PreparedAudio(std::filesystem::path path, std::optional<TempFile> intermediate, std::uint64_t samples)
      : path_(std::move(path)), intermediate_(std::move(intermediate)), samples_(samples) {}

  std::filesystem::path path_;
  std::optional<TempFile> intermediate_;
  std::uint64_t samples_ = 0;
};

// The audio was longer than the server's --max-audio-seconds.
struct AudioTooLong {
  double limit_seconds;

  // "audio is longer than the limit of {} seconds (--max-audio-seconds)"
  std::string to_string() const;
};

// A preparation failure: an FFmpegError, the error creating the
// intermediate file (which each engine reports as its own I/O error), or
// audio over the duration limit (which each engine reports as unreadable
// audio).
struct PrepareError {
  using Cause = std::variant<FFmpegError, std::error_code, AudioTooLong>;
  static PrepareError temp_file_failed(std::error_code error) {
    return PrepareError{Cause(std::in_place_type<std::error_code>, error)};
  }
  static PrepareError too_long(double limit_seconds) {
    return PrepareError{Cause(std::in_place_type<AudioTooLong>, AudioTooLong{limit_seconds})};
  }

  Cause cause;

  const FFmpegError* ffmpeg() const { return std::get_if<FFmpegError>(&cause); }
  const std::error_code* temp_file() const { return std::get_if<std::error_code>(&cause); }
  const AudioTooLong* audio_too_long() const { return std::get_if<AudioTooLong>(&cause); }
};

// What the server lets one preparation spend.
struct PrepareLimits {
  ChildControl children;
  // Longest audio accepted, in seconds; 0 means no limit.
  double max_audio_seconds = 0.0;
};

// What the server lets audio preparation spend, set at start-up and shared
// by every request (held by both engines).
struct AudioBudget {
  std::shared_ptr<ChildSlots> children;  // none: no bound
  double max_audio_seconds = 0.0;        // 0: no limit

  PrepareLimits for_request(std::stop_token stop) const {
    return PrepareLimits{ChildControl{children.get(), std::move(stop)}, max_audio_seconds};
  }
};

// The first step of both engines: NotFound without a directory (before
// looking at the file); probe; when the probe finds 16 kHz mono and the input
// is a RIFF WAV with 16-bit PCM at 16 kHz mono (direct_wav.h), the input itself (logged at DEBUG "Audio
// already in correct format: {}"); otherwise log at INFO "Converting audio to
// mono 16kHz: {}ch {}Hz -> 1ch 16000Hz" and convert into a new ".wav"
// temporary file. With a duration limit the conversion stops one second past
// it, and audio holding more samples than the limit allows fails with
// AudioTooLong. Log lines go to `log_target`, the calling engine's, in `span`.
Result<PreparedAudio, PrepareError> prepare_audio(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                  const std::filesystem::path& input, std::string_view log_target,
                                                  const PrepareLimits& limits = {}, const log::Span* span = nullptr);

}  // namespace orvella::audio
