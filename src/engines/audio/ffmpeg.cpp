#include "src/engines/audio/ffmpeg.h"

#include <charconv>
#include <optional>
#include <system_error>

#include <fmt/format.h>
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
                                              const std::vector<std::string>& args, const ChildControl& control) {
  const auto program = ffmpeg_dir / (tool == Tool::Ffmpeg ? "ffmpeg" : "ffprobe");
  const auto canceled = std::make_error_code(std::errc::operation_canceled);
  // Held until the child has been reaped.
  auto slot = control.slots ? control.slots->acquire(control.stop) : std::nullopt;
  if (control.slots && !slot) return fail(FFmpegError::io_error(canceled));
  auto done = run_process(program, args, control.stop);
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

Result<AudioInfo, FFmpegError> probe_audio(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                           const ChildControl& control) {
  auto done = run_tool(ffmpeg_dir, Tool::Ffprobe,
                       {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", "-format_whitelist",
                        std::string(INPUT_FORMATS), input.string()},
                       control);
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
                                               const std::filesystem::path& output, const ConvertOptions& options,
                                               const ChildControl& control) {
  std::vector<std::string> args{"-format_whitelist", std::string(INPUT_FORMATS), "-i", input.string()};
  if (options.sample_rate) args.insert(args.end(), {"-ar", std::to_string(*options.sample_rate)});
  if (options.channels) args.insert(args.end(), {"-ac", std::to_string(*options.channels)});
  if (options.codec) args.insert(args.end(), {"-codec:a", *options.codec});
  if (options.bitrate) args.insert(args.end(), {"-b:a", *options.bitrate});
  if (options.max_seconds) args.insert(args.end(), {"-t", format_seconds(*options.max_seconds)});
  if (options.overwrite) args.push_back("-y");
  if (options.quiet) args.insert(args.end(), {"-loglevel", "error"});
  args.push_back(output.string());
  auto done = run_tool(ffmpeg_dir, Tool::Ffmpeg, args, control);
  if (!done) return fail(std::move(done.error()));
  return std::move(done->standard_output);
}

Result<void, FFmpegError> extract_segment(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                          const std::filesystem::path& output, double start, double duration,
                                          std::optional<std::uint32_t> sample_rate,
                                          std::optional<std::uint32_t> channels, const ChildControl& control) {
  std::vector<std::string> args{"-ss",          format_seconds(start), "-format_whitelist", std::string(INPUT_FORMATS),
                                "-i",           input.string(),        "-t",                format_seconds(duration)};
  if (sample_rate) args.insert(args.end(), {"-ar", std::to_string(*sample_rate)});
  if (channels) args.insert(args.end(), {"-ac", std::to_string(*channels)});
  args.push_back("-y");
  args.push_back(output.string());
  auto done = run_tool(ffmpeg_dir, Tool::Ffmpeg, args, control);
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

std::string AudioTooLong::to_string() const {
  return fmt::format("audio is longer than the limit of {} seconds (--max-audio-seconds)", format_seconds(limit_seconds));
}

Result<PreparedAudio, PrepareError> prepare_audio(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                  const std::filesystem::path& input, std::string_view log_target,
                                                  const PrepareLimits& limits, const log::Span* span) {
  if (!ffmpeg_dir) return fail(PrepareError{FFmpegError::not_found()});
  auto info = probe_audio(*ffmpeg_dir, input, limits.children);
  if (!info) return fail(PrepareError{std::move(info.error())});

  const bool limited = limits.max_audio_seconds > 0.0;
  const auto over_limit = [&](std::uint64_t samples) {
    return limited && static_cast<double>(samples) > limits.max_audio_seconds * TARGET_SAMPLE_RATE;
  };
  // The probe and the file's own header must agree; the count comes from the header.
  auto samples = info->sample_rate == TARGET_SAMPLE_RATE && info->channels == 1 ? direct_wav_samples(input)
                                                                                 : std::nullopt;
  if (samples) {
    if (over_limit(*samples)) return fail(PrepareError::too_long(limits.max_audio_seconds));
    log::write_in(span, log::Level::Debug, log_target, "Audio already in correct format: {}", input.string());
    return PreparedAudio::original(input, *samples);
  }
  log::write_in(span, log::Level::Info, log_target, "Converting audio to mono 16kHz: {}ch {}Hz -> 1ch 16000Hz",
                info->channels, info->sample_rate);
  auto file = TempFile::create(".wav");
  if (!file) return fail(PrepareError::temp_file_failed(file.error()));
  // On failure `file` goes out of scope and takes the partial output with it.
  auto options = ConvertOptions::mono_16k();
  // One second past the limit tells audio over it from audio that just fits.
  if (limited) options.max_seconds = limits.max_audio_seconds + 1.0;
  auto converted = convert_audio(*ffmpeg_dir, input, file->path(), options, limits.children);
  if (!converted) return fail(PrepareError{std::move(converted.error())});
  samples = direct_wav_samples(file->path());
  if (!samples)
    return fail(PrepareError{FFmpegError::execution_failed("the converted audio is not a 16 kHz mono 16-bit WAV file")});
  if (over_limit(*samples)) return fail(PrepareError::too_long(limits.max_audio_seconds));
  return PreparedAudio::converted(std::move(*file), *samples);
}

}  // namespace orvella::audio
