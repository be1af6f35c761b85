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

#include <chrono>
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
#include "common/sample_rate.h"
#include "common/temp_file.h"
#include "src/engines/audio/child_error_line.h"
#include "src/engines/audio/child_slots.h"
#include "src/engines/audio/direct_wav.h"
#include "src/engines/audio/ffmpeg_error.h"
#include "src/engines/audio/probe_json.h"
#include "src/engines/audio/temp_space.h"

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

// How long one child may run: `base`, plus `per_audio_minute` for each
// minute of the audio it reads or writes. A zero base means no limit. A
// conversion to 16-bit PCM counts the minutes it has written so far, checked
// as it runs, not the minutes the file claims, so a file that decodes slowly
// is stopped once it falls behind that pace.
struct ChildTimeout {
  std::chrono::milliseconds base{0};
  std::chrono::milliseconds per_audio_minute{500};

  std::optional<std::chrono::milliseconds> for_audio(double audio_seconds) const;
};

// What bounds one call's child: a slot of the server-wide bound, taken
// before the child starts and given back after it was reaped (no slots: no
// bound); the request's stop, which kills the child, or keeps it from
// starting (the call fails with IoError carrying operation_canceled); and
// its time limit, past which the child is killed and the call fails with the
// tool's own error kind ("... stopped after N seconds, the limit for this
// file (--ffmpeg-timeout)").
//
// Whatever a child writes, only a few KiB of the end of its standard error
// are kept, and a failure carries one line made of it (child_error_line.h),
// never the output itself.
struct ChildControl {
  ChildSlots* slots = nullptr;
  std::stop_token stop;
  ChildTimeout timeout;
};

// Bytes of a child's standard error that are kept (its end).
inline constexpr std::size_t CHILD_ERROR_TAIL_BYTES = 4096;
// ffprobe's JSON is small; more than this is refused.
inline constexpr std::size_t PROBE_OUTPUT_BYTES = 4 * 1024 * 1024;

// Runs `ffprobe -v error -print_format json -show_format -show_streams
// -format_whitelist <INPUT_FORMATS> <input>` and reads the first audio
// stream, within the control's base time. Errors: IoError (cannot start,
// stopped), ProbeFailed (unsuccessful exit, with ffprobe's own reason; time
// limit; output over PROBE_OUTPUT_BYTES), ParseError, NoAudioStream.
Result<AudioInfo, FFmpegError> probe_audio(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                           const ChildControl& control = {});

// A conversion of audio that says it is no longer than this (its probed
// duration) may take a child slot kept for short work (ChildSlots).
inline constexpr double SHORT_AUDIO_SECONDS = 60.0;

// What a conversion writes. (Tests may also pick the output's encoder:
// ffmpeg_test_seam.h.)
struct ConvertOptions {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  bool overwrite = false;
  bool quiet = false;
  // Seconds of output after which ffmpeg stops reading (its output -t).
  std::optional<double> max_seconds;
  // The audio's length as the file states it (the time limit of output that
  // is not 16-bit PCM, and whether the conversion is short work); 0: unknown.
  double expected_seconds = 0.0;

  // What both engines use: 16 kHz, one channel, overwrite, quiet.
  static ConvertOptions mono_16k();
};

// What a conversion's output file may take on disk while it is written:
// checked every WATCH_INTERVAL, growing `reservation` to the file's size (and
// some room ahead); when the bound has no room the child is stopped and the
// call fails with IoError carrying no_space_on_device (others hold the room)
// or file_too_large (more than the whole bound).
struct OutputBudget {
  TempSpace::Reservation* reservation = nullptr;
};

// Runs `ffmpeg -format_whitelist <INPUT_FORMATS> -i <input> -map_metadata -1
// -vn -sn -dn [-ar R] [-ac C] [-t MAX] [-y] [-loglevel error] <output>`: no
// tags, pictures or other streams in the output, so the samples follow the
// header closely. Gives the child's standard output. Errors: IoError,
// ExecutionFailed.
Result<std::string, FFmpegError> convert_audio(const std::filesystem::path& ffmpeg_dir,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output, const ConvertOptions& options,
                                               const ChildControl& control = {}, OutputBudget budget = {});

// Runs `ffmpeg -ss <start> -format_whitelist <INPUT_FORMATS> -i <input> -t
// <duration> -map_metadata -1 -vn -sn -dn [-ar R] [-ac C] -y
// -loglevel error <output>` with the times written by format_seconds, its
// time limit scaled by the duration. Errors: IoError, ExecutionFailed.
Result<void, FFmpegError> extract_segment(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                          const std::filesystem::path& output, double start, double duration,
                                          std::optional<std::uint32_t> sample_rate,
                                          std::optional<std::uint32_t> channels, const ChildControl& control = {});

// Bytes of a 16 kHz mono 16-bit WAV of `seconds` (and room for its header).
std::uint64_t converted_wav_bytes(double seconds);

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
  static PreparedAudio converted(TempFile file, std::uint64_t samples,
                                 std::optional<TempSpace::Reservation> space = std::nullopt) {
    std::filesystem::path path = file.path();
    return PreparedAudio(std::move(path), std::move(file), samples, std::move(space));
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_converted() const noexcept { return intermediate_.has_value(); }
  // The samples the file really holds (never a header's claim beyond it).
  std::uint64_t samples() const noexcept { return samples_; }
  double duration_seconds() const noexcept { return static_cast<double>(samples_) / SAMPLE_RATE; }

 private:
  PreparedAudio(std::filesystem::path path, std::optional<TempFile> intermediate, std::uint64_t samples,
                std::optional<TempSpace::Reservation> space = std::nullopt)
      : path_(std::move(path)), intermediate_(std::move(intermediate)), samples_(samples), space_(std::move(space)) {}

  std::filesystem::path path_;
  std::optional<TempFile> intermediate_;
  std::uint64_t samples_ = 0;
  // Declared last: given back only after the file is gone.
  std::optional<TempSpace::Reservation> space_;
};

// The audio was longer than the server's --max-audio-seconds.
struct AudioTooLong {
  double limit_seconds;

  // "audio is longer than the limit of {} seconds (--max-audio-seconds)"
  std::string to_string() const;
};

// The converted audio would take more temporary disk than --max-temp-bytes
// leaves: held by other requests for now (busy), or more than the whole
// bound.
struct TempSpaceFull {
  bool busy;
  std::uint64_t limit_bytes;

  // busy:  "temporary disk space for converted audio is in use by other requests (--max-temp-bytes {}); try again later"
  // else:  "the converted audio needs more temporary disk space than the limit of {} bytes (--max-temp-bytes)"
  std::string to_string() const;
};

// A preparation failure: an FFmpegError, the error creating the
// intermediate file (which each engine reports as its own I/O error), audio
// over the duration limit (which each engine reports as unreadable audio),
// or no room on the temporary disk (a busy server when others hold it,
// unreadable audio when it is more than the whole bound).
struct PrepareError {
  using Cause = std::variant<FFmpegError, std::error_code, AudioTooLong, TempSpaceFull>;
  static PrepareError temp_file_failed(std::error_code error) {
    return PrepareError{Cause(std::in_place_type<std::error_code>, error)};
  }
  static PrepareError too_long(double limit_seconds) {
    return PrepareError{Cause(std::in_place_type<AudioTooLong>, AudioTooLong{limit_seconds})};
  }
  static PrepareError temp_space_full(bool busy, std::uint64_t limit_bytes) {
    return PrepareError{Cause(std::in_place_type<TempSpaceFull>, TempSpaceFull{busy, limit_bytes})};
  }

  Cause cause;

  const FFmpegError* ffmpeg() const { return std::get_if<FFmpegError>(&cause); }
  const std::error_code* temp_file() const { return std::get_if<std::error_code>(&cause); }
  const AudioTooLong* audio_too_long() const { return std::get_if<AudioTooLong>(&cause); }
  const TempSpaceFull* temp_space_full() const { return std::get_if<TempSpaceFull>(&cause); }
};

// What the server lets one preparation spend.
struct PrepareLimits {
  ChildControl children;  // conversions and cuts
  // Longest audio accepted, in seconds; 0 means no limit.
  double max_audio_seconds = 0.0;
  // Probes take their own slots, so they never wait behind conversions;
  // without slots here they share `children`'s.
  ChildControl probes;
  TempSpace* temp_space = nullptr;  // none: no bound
};

// What the server lets audio preparation spend, set at start-up and shared
// by every request (held by both engines).
struct AudioBudget {
  std::shared_ptr<ChildSlots> children;  // none: no bound
  double max_audio_seconds = 0.0;        // 0: no limit
  std::shared_ptr<ChildSlots> probes;    // none: probes take `children` slots
  ChildTimeout timeout;                  // base 0: no limit
  std::shared_ptr<TempSpace> temp_space; // none: no bound

  PrepareLimits for_request(std::stop_token stop) const {
    ChildSlots* probe_slots = probes ? probes.get() : children.get();
    return PrepareLimits{ChildControl{children.get(), stop, timeout}, max_audio_seconds,
                         ChildControl{probe_slots, stop, timeout}, temp_space.get()};
  }
};

// The first step of both engines: NotFound without a directory (before
// looking at the file); probe; when the probe finds 16 kHz mono and the input
// is a RIFF WAV with 16-bit PCM at 16 kHz mono (direct_wav.h), the input itself (logged at DEBUG "Audio
// already in correct format: {}"); otherwise log at INFO "Converting audio to
// mono 16kHz: {}ch {}Hz -> 1ch 16000Hz" and convert into a new ".wav"
// temporary file. With a duration limit the conversion stops one second past
// it, and audio holding more samples than the limit allows fails with
// AudioTooLong. With a temporary-space bound, the converted file's expected
// size (from the probed duration) is reserved first and the reservation
// follows the file as it grows (TempSpaceFull when there is no room); it is
// held by the PreparedAudio. Log lines go to `log_target`, the calling
// engine's, in `span`.
Result<PreparedAudio, PrepareError> prepare_audio(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                  const std::filesystem::path& input, std::string_view log_target,
                                                  const PrepareLimits& limits = {}, const log::Span* span = nullptr);

}  // namespace orvella::audio
