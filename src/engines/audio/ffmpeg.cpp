#include "src/engines/audio/ffmpeg.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <vector>

#include "common/log.h"
#include "src/engines/audio/child_error_line.h"
#include "src/engines/audio/ffmpeg_test_seam.h"
#include "src/engines/audio/process.h"

namespace orvella::audio {
namespace {

enum class Tool { Ffmpeg, Ffprobe };

// A conversion's time limit that follows what it has decoded, not what the
// file claims: the base time, plus ChildTimeout::per_audio_minute for each
// minute of audio written so far, checked as it runs. A file that decodes
// slowly, whatever length its header states, falls behind and is stopped;
// one that decodes at FFmpeg's usual pace never meets the limit.
class DecodingPace {
 public:
  DecodingPace(std::filesystem::path output, double bytes_per_second, ChildTimeout timeout)
      : output_(std::move(output)), bytes_per_second_(bytes_per_second), timeout_(timeout) {}

  // timed_out once the child has run past what its output allows.
  std::error_code check() {
    const auto now = std::chrono::steady_clock::now();
    // First asked one interval after the child started.
    if (!started_) started_ = now - WATCH_INTERVAL;
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(output_, ec);
    const double decoded = ec ? 0.0 : static_cast<double>(bytes) / bytes_per_second_;
    allowance_ = timeout_.for_audio(decoded).value_or(timeout_.base);
    if (now - *started_ <= allowance_) return {};
    return std::make_error_code(std::errc::timed_out);
  }
  // The limit the child met (meaningful once check() said timed_out).
  std::chrono::milliseconds allowance() const { return allowance_; }

 private:
  std::filesystem::path output_;
  double bytes_per_second_;
  ChildTimeout timeout_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::chrono::milliseconds allowance_{0};
};

// What a tool's run may spend beyond its control's slot and stop.
struct RunBounds {
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t output_bytes = ProcessLimits::UNLIMITED;
  std::function<std::error_code()> watch;
  // Instead of `timeout`: the limit follows the output's progress.
  std::shared_ptr<DecodingPace> pace = nullptr;
  // May take a slot kept for short work (ChildSlots).
  bool short_work = false;
};

FFmpegError tool_failed(Tool tool, std::string detail) {
  return tool == Tool::Ffmpeg ? FFmpegError::execution_failed(std::move(detail))
                              : FFmpegError::probe_failed(std::move(detail));
}

std::string seconds_text(std::chrono::milliseconds time) {
  return format_seconds(static_cast<double>(time.count()) / 1000.0);
}

// Runs one of the two executables; an unsuccessful exit becomes the tool's
// own error kind carrying one sanitized line of its standard error, with
// the paths of this call (`paths`) named rather than spelled out.
Result<CompletedProcess, FFmpegError> run_tool(const std::filesystem::path& ffmpeg_dir, Tool tool,
                                              const std::vector<std::string>& args, const ChildControl& control,
                                              const PathNames& paths, RunBounds bounds = {}) {
  const auto program = ffmpeg_dir / (tool == Tool::Ffmpeg ? "ffmpeg" : "ffprobe");
  const auto canceled = std::make_error_code(std::errc::operation_canceled);
  // Held until the child has been reaped.
  auto slot = control.slots ? control.slots->acquire(control.stop, bounds.short_work) : std::nullopt;
  if (control.slots && !slot) return fail(FFmpegError::io_error(canceled));
  ProcessLimits limits;
  limits.error_tail_bytes = CHILD_ERROR_TAIL_BYTES;
  limits.output_bytes = bounds.output_bytes;
  if (bounds.timeout) limits.timeout = *bounds.timeout;
  limits.watch = std::move(bounds.watch);
  if (bounds.pace) {
    limits.watch = [pace = bounds.pace, outer = std::move(limits.watch)]() -> std::error_code {
      if (outer)
        if (auto refused = outer()) return refused;
      return pace->check();
    };
  }
  auto done = run_process(program, args, control.stop, limits);
  if (!done) {
    if (done.error() == std::errc::timed_out)
      return fail(tool_failed(tool, fmt::format("stopped after {} seconds, the limit for this file (--ffmpeg-timeout)",
                                                seconds_text(bounds.pace ? bounds.pace->allowance() : *bounds.timeout))));
    if (done.error() == std::errc::file_too_large && tool == Tool::Ffprobe)
      return fail(tool_failed(tool, fmt::format("its output passed the limit of {} bytes", bounds.output_bytes)));
    return fail(FFmpegError::io_error(done.error()));
  }
  if (!done->succeeded()) {
    std::string_view tail = done->standard_error;
    // A tail that begins inside a line starts with a fragment of it.
    if (done->error_bytes_dropped > 0) {
      const auto line_end = tail.find_first_of("\r\n");
      tail.remove_prefix(line_end == std::string_view::npos ? tail.size() : line_end + 1);
    }
    return fail(tool_failed(tool, child_error_line(tail, paths)));
  }
  return std::move(*done);
}

// Room kept ahead of a growing conversion output, so the reservation is
// not renewed at every check.
constexpr std::uint64_t OUTPUT_HEADROOM = 8 * 1024 * 1024;

std::function<std::error_code()> follow_output(const std::filesystem::path& output, OutputBudget budget) {
  if (!budget.reservation) return {};
  return [output, reservation = budget.reservation]() -> std::error_code {
    std::error_code ec;
    const auto size = std::filesystem::file_size(output, ec);
    if (ec || size <= reservation->bytes()) return {};
    auto refused = reservation->resize(size + OUTPUT_HEADROOM);
    if (refused) refused = reservation->resize(size);
    if (!refused) return {};
    return std::make_error_code(*refused == TempSpace::Refusal::InUse ? std::errc::no_space_on_device
                                                                      : std::errc::file_too_large);
  };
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
  // At error level ffprobe says why it cannot read a file, and nothing else.
  auto done = run_tool(ffmpeg_dir, Tool::Ffprobe,
                       {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "-format_whitelist",
                        std::string(INPUT_FORMATS), input.string()},
                       control, {{input.string(), "input"}},
                       RunBounds{control.timeout.for_audio(0.0), PROBE_OUTPUT_BYTES, {}});
  if (!done) return fail(std::move(done.error()));
  auto probe = parse_probe_output(done->standard_output);
  if (!probe) return fail(FFmpegError::parse_error(std::move(probe.error())));
  auto info = audio_info(*probe);
  if (!info) return fail(FFmpegError::no_audio_stream());
  return *info;
}

ConvertOptions ConvertOptions::mono_16k() {
  ConvertOptions options;
  options.sample_rate = SAMPLE_RATE;
  options.channels = 1;
  options.overwrite = true;
  options.quiet = true;
  return options;
}

namespace {

Result<std::string, FFmpegError> convert(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                         const std::filesystem::path& output, const ConvertOptions& options,
                                         const test_seam::EncoderChoice& encoder, const ChildControl& control,
                                         OutputBudget budget) {
  // Tags and pictures would go into the WAV ahead of the samples.
  std::vector<std::string> args{"-format_whitelist", std::string(INPUT_FORMATS), "-i", input.string(),
                                "-map_metadata", "-1", "-vn", "-sn", "-dn"};
  if (options.sample_rate) args.insert(args.end(), {"-ar", std::to_string(*options.sample_rate)});
  if (options.channels) args.insert(args.end(), {"-ac", std::to_string(*options.channels)});
  if (encoder.codec) args.insert(args.end(), {"-codec:a", *encoder.codec});
  if (encoder.bitrate) args.insert(args.end(), {"-b:a", *encoder.bitrate});
  if (options.max_seconds) args.insert(args.end(), {"-t", format_seconds(*options.max_seconds)});
  if (options.overwrite) args.push_back("-y");
  if (options.quiet) args.insert(args.end(), {"-loglevel", "error"});
  args.push_back(output.string());
  double seconds = options.expected_seconds;
  if (options.max_seconds && (seconds <= 0.0 || seconds > *options.max_seconds)) seconds = *options.max_seconds;
  RunBounds bounds{control.timeout.for_audio(seconds), ProcessLimits::UNLIMITED, follow_output(output, budget)};
  // 16-bit PCM of a known rate and channel count tells how much audio the
  // output holds; then the limit follows that rather than the claim.
  if (!encoder.codec && options.sample_rate && options.channels && bounds.timeout) {
    const double bytes_per_second = 2.0 * *options.sample_rate * *options.channels;
    bounds.pace = std::make_shared<DecodingPace>(output, bytes_per_second, control.timeout);
    bounds.timeout.reset();
  }
  bounds.short_work = options.expected_seconds > 0.0 && options.expected_seconds <= SHORT_AUDIO_SECONDS;
  auto done = run_tool(ffmpeg_dir, Tool::Ffmpeg, args, control,
                       {{input.string(), "input"}, {output.string(), "output"}}, std::move(bounds));
  if (!done) return fail(std::move(done.error()));
  return std::move(done->standard_output);
}

}  // namespace

Result<std::string, FFmpegError> convert_audio(const std::filesystem::path& ffmpeg_dir,
                                               const std::filesystem::path& input,
                                               const std::filesystem::path& output, const ConvertOptions& options,
                                               const ChildControl& control, OutputBudget budget) {
  return convert(ffmpeg_dir, input, output, options, {}, control, budget);
}

namespace test_seam {

Result<std::string, FFmpegError> convert_audio_encoded(const std::filesystem::path& ffmpeg_dir,
                                                       const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       const ConvertOptions& options, const EncoderChoice& encoder,
                                                       const ChildControl& control) {
  return convert(ffmpeg_dir, input, output, options, encoder, control, {});
}

}  // namespace test_seam

Result<void, FFmpegError> extract_segment(const std::filesystem::path& ffmpeg_dir, const std::filesystem::path& input,
                                          const std::filesystem::path& output, double start, double duration,
                                          std::optional<std::uint32_t> sample_rate,
                                          std::optional<std::uint32_t> channels, const ChildControl& control) {
  std::vector<std::string> args{"-ss",          format_seconds(start), "-format_whitelist", std::string(INPUT_FORMATS),
                                "-i",           input.string(),        "-t",                format_seconds(duration),
                                "-map_metadata", "-1", "-vn", "-sn", "-dn"};
  if (sample_rate) args.insert(args.end(), {"-ar", std::to_string(*sample_rate)});
  if (channels) args.insert(args.end(), {"-ac", std::to_string(*channels)});
  // Errors only: the banner and progress lines would crowd out the reason.
  args.insert(args.end(), {"-y", "-loglevel", "error"});
  args.push_back(output.string());
  auto done = run_tool(ffmpeg_dir, Tool::Ffmpeg, args, control,
                       {{input.string(), "input"}, {output.string(), "output"}},
                       RunBounds{control.timeout.for_audio(duration), ProcessLimits::UNLIMITED, {}});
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

std::optional<std::chrono::milliseconds> ChildTimeout::for_audio(double audio_seconds) const {
  if (base.count() <= 0) return std::nullopt;
  if (!std::isfinite(audio_seconds) || audio_seconds < 0.0) audio_seconds = 0.0;
  const double extra = audio_seconds / 60.0 * static_cast<double>(per_audio_minute.count());
  return base + std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(extra)));
}

std::uint64_t converted_wav_bytes(double seconds) {
  // 16-bit mono at 16 kHz, and a header with room to spare.
  constexpr std::uint64_t HEADER_BYTES = 4096;
  if (!std::isfinite(seconds) || seconds <= 0.0) return HEADER_BYTES;
  return HEADER_BYTES + static_cast<std::uint64_t>(std::ceil(seconds * SAMPLE_RATE)) * 2;
}

std::string TempSpaceFull::to_string() const {
  if (busy)
    return fmt::format(
        "temporary disk space for converted audio is in use by other requests (--max-temp-bytes {}); try again later",
        limit_bytes);
  return fmt::format("the converted audio needs more temporary disk space than the limit of {} bytes (--max-temp-bytes)",
                     limit_bytes);
}

std::string AudioTooLong::to_string() const {
  return fmt::format("audio is longer than the limit of {} seconds (--max-audio-seconds)", format_seconds(limit_seconds));
}

Result<PreparedAudio, PrepareError> prepare_audio(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                  const std::filesystem::path& input, std::string_view log_target,
                                                  const PrepareLimits& limits, const log::Span* span) {
  if (!ffmpeg_dir) return fail(PrepareError{FFmpegError::not_found()});
  auto info = probe_audio(*ffmpeg_dir, input, limits.probes.slots ? limits.probes : limits.children);
  if (!info) return fail(PrepareError{std::move(info.error())});

  const bool limited = limits.max_audio_seconds > 0.0;
  const auto over_limit = [&](std::uint64_t samples) {
    return limited && static_cast<double>(samples) > limits.max_audio_seconds * SAMPLE_RATE;
  };
  // The probe and the file's own header must agree; the count comes from the header.
  auto samples = info->sample_rate == SAMPLE_RATE && info->channels == 1 ? direct_wav_samples(input)
                                                                                 : std::nullopt;
  if (samples) {
    if (over_limit(*samples)) return fail(PrepareError::too_long(limits.max_audio_seconds));
    log::write_in(span, log::Level::Debug, log_target, "Audio already in correct format: {}", input.string());
    return PreparedAudio::original(input, *samples);
  }
  log::write_in(span, log::Level::Info, log_target, "Converting audio to mono 16kHz: {}ch {}Hz -> 1ch {}Hz",
                info->channels, info->sample_rate, SAMPLE_RATE);
  auto options = ConvertOptions::mono_16k();
  // One second past the limit tells audio over it from audio that just fits.
  if (limited) options.max_seconds = limits.max_audio_seconds + 1.0;
  options.expected_seconds = std::isfinite(info->duration) && info->duration > 0.0 ? info->duration : 0.0;

  // Room for what the probe says the audio holds (the file may lie; the
  // reservation then follows the output as it grows).
  std::optional<TempSpace::Reservation> space;
  if (limits.temp_space) {
    double seconds = options.expected_seconds;
    if (options.max_seconds && seconds > *options.max_seconds) seconds = *options.max_seconds;
    auto reserved = limits.temp_space->reserve(converted_wav_bytes(seconds));
    if (!reserved.reservation)
      return fail(PrepareError::temp_space_full(reserved.refusal == TempSpace::Refusal::InUse,
                                                limits.temp_space->limit()));
    space = std::move(reserved.reservation);
  }
  auto file = TempFile::create(".wav");
  if (!file) return fail(PrepareError::temp_file_failed(file.error()));
  // On failure `file` goes out of scope and takes the partial output with it.
  auto converted = convert_audio(*ffmpeg_dir, input, file->path(), options, limits.children,
                                 OutputBudget{space ? &*space : nullptr});
  if (!converted) {
    const auto& failure = converted.error();
    if (space && failure.kind == FFmpegError::Kind::IoError &&
        (failure.io == std::errc::no_space_on_device || failure.io == std::errc::file_too_large))
      return fail(PrepareError::temp_space_full(failure.io == std::errc::no_space_on_device,
                                                limits.temp_space->limit()));
    return fail(PrepareError{std::move(converted.error())});
  }
  samples = direct_wav_samples(file->path());
  if (!samples)
    return fail(PrepareError{FFmpegError::execution_failed("the converted audio is not a 16 kHz mono 16-bit WAV file")});
  if (over_limit(*samples)) return fail(PrepareError::too_long(limits.max_audio_seconds));
  if (space) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file->path(), ec);
    // Growing cannot fail here: the file is no larger than what was checked.
    if (!ec && size < space->bytes()) space->resize(size);
  }
  return PreparedAudio::converted(std::move(*file), *samples, std::move(space));
}

}  // namespace orvella::audio
