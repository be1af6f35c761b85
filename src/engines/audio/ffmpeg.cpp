#include "src/engines/audio/ffmpeg.h"

#include <charconv>
#include <vector>

#include "common/log.h"
#include "src/engines/audio/lossy_utf8.h"
#include "src/engines/audio/process.h"

namespace orvella::audio {
namespace {

enum class Tool { Ffmpeg, Ffprobe };

// Runs one of the two executables; an unsuccessful exit becomes the tool's
// own error kind carrying its standard error.
Result<CompletedProcess, FFmpegError> run_tool(const std::filesystem::path& ffmpeg_dir, Tool tool,
                                              const std::vector<std::string>& args) {
  const auto program = ffmpeg_dir / (tool == Tool::Ffmpeg ? "ffmpeg" : "ffprobe");
  auto done = run_process(program, args);
  if (!done) return fail(FFmpegError::io_error(done.error()));
  if (!done->succeeded()) {
    std::string standard_error = to_utf8_lossy(done->standard_error);
    return fail(tool == Tool::Ffmpeg ? FFmpegError::execution_failed(std::move(standard_error))
                                     : FFmpegError::probe_failed(std::move(standard_error)));
  }
  return std::move(*done);
}

}  // namespace

std::optional<std::filesystem::path> resolve_ffmpeg_dir(const std::optional<std::filesystem::path>& setting) {
  if (!setting) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::is_regular_file(*setting, ec)) return setting->parent_path();
  if (std::filesystem::is_directory(*setting, ec)) return *setting;
  return std::nullopt;
}

Result<AudioInfo, FFmpegError> probe_audio(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input) {
  auto done = run_tool(ffmpeg_dir, Tool::Ffprobe,
                       {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", input.string()});
  if (!done) return fail(std::move(done.error()));
  auto probe = parse_probe_output(done->standard_output);
  if (!probe) return fail(FFmpegError::parse_error(std::move(probe.error())));
  auto info = audio_info(*probe);
  if (!info) return fail(FFmpegError::no_audio_stream());
  return *info;
}

ConvertOptions ConvertOptions::mono_16k() {
  ConvertOptions options;
  options.sample_rate = 16000;
  options.channels = 1;
  options.overwrite = true;
  options.quiet = true;
  return options;
}

Result<std::string, FFmpegError> convert_audio(const std::filesystem::path& ffmpeg_dir,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output, const ConvertOptions& options) {
  std::vector<std::string> args{"-i", input.string()};
  if (options.sample_rate) args.insert(args.end(), {"-ar", std::to_string(*options.sample_rate)});
  if (options.channels) args.insert(args.end(), {"-ac", std::to_string(*options.channels)});
  if (options.codec) args.insert(args.end(), {"-codec:a", *options.codec});
  if (options.bitrate) args.insert(args.end(), {"-b:a", *options.bitrate});
  if (options.overwrite) args.push_back("-y");
  if (options.quiet) args.insert(args.end(), {"-loglevel", "error"});
  args.push_back(output.string());
  auto done = run_tool(ffmpeg_dir, Tool::Ffmpeg, args);
  if (!done) return fail(std::move(done.error()));
  return std::move(done->standard_output);
}

Result<void, FFmpegError> extract_segment(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                          const std::filesystem::path& output, double start, double duration,
                                          std::optional<std::uint32_t> sample_rate,
                                          std::optional<std::uint32_t> channels) {
  std::vector<std::string> args{"-ss", format_seconds(start), "-i", input.string(), "-t", format_seconds(duration)};
  if (sample_rate) args.insert(args.end(), {"-ar", std::to_string(*sample_rate)});
  if (channels) args.insert(args.end(), {"-ac", std::to_string(*channels)});
  args.push_back("-y");
  args.push_back(output.string());
  auto done = run_tool(ffmpeg_dir, Tool::Ffmpeg, args);
  if (!done) return fail(std::move(done.error()));
  return {};
}

std::string format_seconds(double seconds) {
  // Fixed notation without a precision is the shortest round-trip form.
  char buffer[400];  // the longest fixed form of a double is about 330 characters
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(seconds);
  return std::string(buffer, end);
}

Result<PreparedAudio, PrepareError> prepare_audio(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                  const std::filesystem::path& input, std::string_view log_target) {
  if (!ffmpeg_dir) return fail(PrepareError{FFmpegError::not_found()});
  auto info = probe_audio(*ffmpeg_dir, input);
  if (!info) return fail(PrepareError{std::move(info.error())});
  if (info->sample_rate == 16000 && info->channels == 1) {
    log::debug(log_target, "Audio already in correct format: {}", input.string());
    return PreparedAudio::original(input);
  }
  log::info(log_target, "Converting audio to mono 16kHz: {}ch {}Hz -> 1ch 16000Hz", info->channels,
            info->sample_rate);
  auto file = TempFile::create(".wav");
  if (!file) return fail(PrepareError::temp_file_failed(file.error()));
  // On failure `file` goes out of scope here and takes the partial output with it.
  auto converted = convert_audio(*ffmpeg_dir, input, file->path(), ConvertOptions::mono_16k());
  if (!converted) return fail(PrepareError{std::move(converted.error())});
  return PreparedAudio::converted(std::move(*file));
}

}  // namespace orvella::audio
