#pragma once
// Bringing any audio file to a 16 kHz mono WAV with the ffmpeg and ffprobe
// executables, and cutting time ranges out of it.
//
// The executables are `ffmpeg` and `ffprobe` inside one directory, run as
// child processes with fixed argument lists (no shell). Every call blocks
// until its child has exited.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "common/result.h"
#include "common/temp_file.h"
#include "src/engines/audio/ffmpeg_error.h"
#include "src/engines/audio/probe_json.h"

namespace orvella::audio {

// The directory of the executables from the `ffmpeg` setting: an existing
// regular file (symbolic links followed) gives its parent directory, an
// existing directory gives itself; no setting, or anything else, gives none.
// Never fails; nothing is checked for being executable.
std::optional<std::filesystem::path> resolve_ffmpeg_dir(const std::optional<std::filesystem::path>& setting);

// Runs `ffprobe -v quiet -print_format json -show_format -show_streams <input>`
// and reads the first audio stream. Errors: IoError (cannot start),
// ProbeFailed (unsuccessful exit), ParseError, NoAudioStream.
Result<AudioInfo, FFmpegError> probe_audio(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input);

struct ConvertOptions {
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  std::optional<std::string> codec;
  std::optional<std::string> bitrate;
  bool overwrite = false;
  bool quiet = false;

  // What both engines use: 16 kHz, one channel, overwrite, quiet.
  static ConvertOptions mono_16k();
};

// Runs `ffmpeg -i <input> [-ar R] [-ac C] [-codec:a X] [-b:a B] [-y]
// [-loglevel error] <output>`. Gives the child's standard output.
// Errors: IoError, ExecutionFailed.
Result<std::string, FFmpegError> convert_audio(const std::filesystem::path& ffmpeg_dir,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output, const ConvertOptions& options);

// Runs `ffmpeg -ss <start> -i <input> -t <duration> [-ar R] [-ac C] -y <output>`
// with the times written by format_seconds. Errors: IoError, ExecutionFailed.
Result<void, FFmpegError> extract_segment(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                          const std::filesystem::path& output, double start, double duration,
                                          std::optional<std::uint32_t> sample_rate,
                                          std::optional<std::uint32_t> channels);

// The shortest decimal text that reads back as `seconds`, never with an
// exponent or a trailing ".0": 0.0 -> "0", 240.0 -> "240", 12.5 -> "12.5".
std::string format_seconds(double seconds);

// The audio an engine reads: the input itself when it already is 16 kHz
// mono, else a converted copy in a temporary file that this object owns and
// removes when it is destroyed.
class PreparedAudio {
 public:
  static PreparedAudio original(std::filesystem::path input) { return PreparedAudio(std::move(input), std::nullopt); }
  static PreparedAudio converted(TempFile file) {
    std::filesystem::path path = file.path();
    return PreparedAudio(std::move(path), std::move(file));
  }

  const std::filesystem::path& path() const noexcept { return path_; }
  bool is_converted() const noexcept { return intermediate_.has_value(); }

 private:
  PreparedAudio(std::filesystem::path path, std::optional<TempFile> intermediate)
      : path_(std::move(path)), intermediate_(std::move(intermediate)) {}

  std::filesystem::path path_;
  std::optional<TempFile> intermediate_;
};

// A preparation failure: an FFmpegError, or the error creating the
// intermediate file (which each engine reports as its own I/O error).
struct PrepareError {
  static PrepareError temp_file_failed(std::error_code error) {
    return PrepareError{std::variant<FFmpegError, std::error_code>(std::in_place_type<std::error_code>, error)};
  }

  std::variant<FFmpegError, std::error_code> cause;

  const FFmpegError* ffmpeg() const { return std::get_if<FFmpegError>(&cause); }
  const std::error_code* temp_file() const { return std::get_if<std::error_code>(&cause); }
};

// The first step of both engines: NotFound without a directory (before
// looking at the file); probe; when the sample rate is 16000 and the channel
// count 1, the input itself (logged at DEBUG "Audio already in correct
// format: {}"); otherwise log at INFO "Converting audio to mono 16kHz: {}ch
// {}Hz -> 1ch 16000Hz" and convert into a new ".wav" temporary file. Log
// lines go to `log_target`, the calling engine's.
Result<PreparedAudio, PrepareError> prepare_audio(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                  const std::filesystem::path& input, std::string_view log_target);

}  // namespace orvella::audio
