#include "src/app/cli.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "common/text.h"
#include "src/app/access/cors.h"
#include "src/engines/transcriber/chunking.h"

namespace orvella::cli {
namespace {

constexpr std::uint16_t DEFAULT_PORT = 9090;

// A decimal integer (sign allowed) that fits in 16 bits unsigned. CLI11's own
// integer conversion would also take hexadecimal and octal forms.
std::optional<std::uint16_t> parse_port(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value, 10);
  if (ec != std::errc{} || ptr != end || begin == end) return std::nullopt;
  if (value < 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

CLI::Validator port_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_port(text)) return {};
        return "invalid port '" + text + "': expected a number in 0-65535";
      },
      "");
}

std::vector<std::string> device_spellings() {
  std::vector<std::string> out;
  for (const auto& d : DEVICE_SPELLINGS) out.emplace_back(d.spelling);
  return out;
}

std::string device_help(const std::string& intro) {
  std::string help = intro + "\nPossible values:";
  for (const auto& d : DEVICE_SPELLINGS) {
    help += "\n- ";
    help += d.spelling;
    help += ": ";
    help += d.help;
  }
  return help;
}

// The variable of a flag takes exactly "true" or "false"; the flag itself
// takes no value on the command line, and CLI11 checks only the environment
// value against this.
CLI::Validator true_or_false(std::string variable) {
  return CLI::Validator(
      [variable](std::string& text) -> std::string {
        if (text == "true" || text == "false") return {};
        return variable + " must be 'true' or 'false', not '" + text + "'";
      },
      "");
}

// A decimal number of seconds, at least the shortest piece that is still
// transcribed (a shorter chunk length would cut everything into pieces that
// are each dropped or nearly so). No hexadecimal, no infinity or NaN.
std::optional<double> parse_chunk_seconds(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
  if (ec != std::errc{} || ptr != end || begin == end) return std::nullopt;
  if (!std::isfinite(value) || value < transcriber::MIN_CHUNK_SECONDS) return std::nullopt;
  return value;
}

CLI::Validator chunk_seconds_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_chunk_seconds(text)) return {};
        return "invalid chunk length '" + text + "': expected a number of seconds, at least 1";
      },
      "");
}

// A whole decimal number in [minimum, maximum] (no sign, no other base).
template <class Unsigned>
std::optional<Unsigned> parse_count(const std::string& text, Unsigned minimum, Unsigned maximum) {
  Unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

template <class Unsigned>
CLI::Validator count_validator(Unsigned minimum, Unsigned maximum) {
  return CLI::Validator(
      [minimum, maximum](std::string& text) -> std::string {
        if (parse_count(text, minimum, maximum)) return {};
        return "invalid value '" + text + "': expected a whole number in " + std::to_string(minimum) + "-" +
               std::to_string(maximum);
      },
      "");
}

// The limits' options: each a whole number with its environment twin.
struct LimitTexts {
  std::string max_upload_bytes = "0";
  std::string header_timeout = "30";
  std::string idle_timeout = "60";
  std::string max_connections = "4096";
  std::string max_connections_per_ip = "256";
  std::string ffmpeg_timeout = "30";
  std::string max_temp_bytes;  // empty: the default, computed at start
};

constexpr std::uint32_t MAX_SECONDS = 86400;
constexpr std::uint32_t MAX_CONNECTIONS = 1000000;

void add_limit_options(CLI::App& app, LimitTexts& texts) {
  app.add_option("--max-upload-bytes", texts.max_upload_bytes,
                 "Largest request body an upload endpoint accepts, in bytes (0 = no limit)")
      ->type_name("MAX_UPLOAD_BYTES")
      ->envname("MAX_UPLOAD_BYTES")
      ->check(count_validator<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()))
      ->capture_default_str();
  app.add_option("--header-timeout", texts.header_timeout, "Seconds a client has to send a request's header")
      ->type_name("HEADER_TIMEOUT")
      ->envname("HEADER_TIMEOUT")
      ->check(count_validator<std::uint32_t>(1, MAX_SECONDS))
      ->capture_default_str();
  app.add_option("--idle-timeout", texts.idle_timeout,
                 "Seconds a request body, or an idle keep-alive connection, may send nothing")
      ->type_name("IDLE_TIMEOUT")
      ->envname("IDLE_TIMEOUT")
      ->check(count_validator<std::uint32_t>(1, MAX_SECONDS))
      ->capture_default_str();
  app.add_option("--max-connections", texts.max_connections,
                 "Most connections open at once; further ones are closed at once")
      ->type_name("MAX_CONNECTIONS")
      ->envname("MAX_CONNECTIONS")
      ->check(count_validator<std::uint32_t>(1, MAX_CONNECTIONS))
      ->capture_default_str();
  app.add_option("--max-connections-per-ip", texts.max_connections_per_ip,
                 "Most connections open at once from one client address (0 = no limit)")
      ->type_name("MAX_CONNECTIONS_PER_IP")
      ->envname("MAX_CONNECTIONS_PER_IP")
      ->check(count_validator<std::uint32_t>(0, MAX_CONNECTIONS))
      ->capture_default_str();
  app.add_option("--ffmpeg-timeout", texts.ffmpeg_timeout,
                 "Seconds an FFmpeg child may run; conversions and cuts get 0.5 s more per minute of audio")
      ->type_name("FFMPEG_TIMEOUT")
      ->envname("FFMPEG_TIMEOUT")
      ->check(count_validator<std::uint32_t>(1, MAX_SECONDS))
      ->capture_default_str();
  app.add_option("--max-temp-bytes", texts.max_temp_bytes,
                 "Temporary disk converted audio may take across requests, in bytes (0 = no limit; default: half "
                 "the free space of TMPDIR at start)")
      ->type_name("MAX_TEMP_BYTES")
      ->envname("MAX_TEMP_BYTES")
      ->check(count_validator<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()));
}

void apply_limits(const LimitTexts& texts, Args& args) {
  args.max_upload_bytes = *parse_count<std::uint64_t>(texts.max_upload_bytes, 0, std::numeric_limits<std::uint64_t>::max());
  args.header_timeout_seconds = *parse_count<std::uint32_t>(texts.header_timeout, 1, MAX_SECONDS);
  args.idle_timeout_seconds = *parse_count<std::uint32_t>(texts.idle_timeout, 1, MAX_SECONDS);
  args.max_connections = *parse_count<std::uint32_t>(texts.max_connections, 1, MAX_CONNECTIONS);
  args.max_connections_per_ip = *parse_count<std::uint32_t>(texts.max_connections_per_ip, 0, MAX_CONNECTIONS);
  args.ffmpeg_timeout_seconds = *parse_count<std::uint32_t>(texts.ffmpeg_timeout, 1, MAX_SECONDS);
  if (!texts.max_temp_bytes.empty())
    args.max_temp_bytes =
        *parse_count<std::uint64_t>(texts.max_temp_bytes, 0, std::numeric_limits<std::uint64_t>::max());
}

// The jobs' options, with their environment twins.
struct JobTexts {
  std::string data_dir = "./data";
  std::string workers = "1";
  std::string max_queued = "100";
  std::string retention = "86400";
  std::string min_free_disk = "1073741824";
};

constexpr std::uint32_t MAX_JOB_WORKERS = 64;
constexpr std::uint32_t MAX_QUEUED_JOBS = 1000000;
constexpr std::uint32_t MAX_RETENTION_SECONDS = 10 * 365 * 86400;

void add_job_options(CLI::App& app, JobTexts& texts) {
  app.add_option("--data-dir", texts.data_dir, "Directory the jobs are kept in (created at start)")
      ->type_name("DATA_DIR")
      ->envname("DATA_DIR")
      ->capture_default_str();
  app.add_option("--job-workers", texts.workers, "Jobs run at the same time")
      ->type_name("JOB_WORKERS")
      ->envname("JOB_WORKERS")
      ->check(count_validator<std::uint32_t>(1, MAX_JOB_WORKERS))
      ->capture_default_str();
  app.add_option("--max-queued-jobs", texts.max_queued, "Jobs that may wait to run; more are refused (0 = no limit)")
      ->type_name("MAX_QUEUED_JOBS")
      ->envname("MAX_QUEUED_JOBS")
      ->check(count_validator<std::uint32_t>(0, MAX_QUEUED_JOBS))
      ->capture_default_str();
  app.add_option("--job-retention", texts.retention, "Seconds a finished job is kept before it is deleted")
      ->type_name("JOB_RETENTION")
      ->envname("JOB_RETENTION")
      ->check(count_validator<std::uint32_t>(1, MAX_RETENTION_SECONDS))
      ->capture_default_str();
  app.add_option("--min-free-disk", texts.min_free_disk,
                 "Bytes the data directory's file system must keep free; submissions that would leave less are refused")
      ->type_name("MIN_FREE_DISK")
      ->envname("MIN_FREE_DISK")
      ->check(count_validator<std::uint64_t>(0, std::numeric_limits<std::uint64_t>::max()))
      ->capture_default_str();
}

void apply_jobs(const JobTexts& texts, Args& args) {
  args.data_dir = std::filesystem::path(texts.data_dir);
  args.job_workers = *parse_count<std::uint32_t>(texts.workers, 1, MAX_JOB_WORKERS);
  args.max_queued_jobs = *parse_count<std::uint32_t>(texts.max_queued, 0, MAX_QUEUED_JOBS);
  args.job_retention_seconds = *parse_count<std::uint32_t>(texts.retention, 1, MAX_RETENTION_SECONDS);
  args.min_free_disk = *parse_count<std::uint64_t>(texts.min_free_disk, 0, std::numeric_limits<std::uint64_t>::max());
}

// A finite decimal number of seconds, 0 or more.
std::optional<double> parse_seconds(const std::string& text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc{} || ptr != end || text.empty() || !std::isfinite(value) || value < 0.0) return std::nullopt;
  return value;
}

CLI::Validator seconds_validator() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_seconds(text)) return {};
        return "invalid number of seconds '" + text + "': expected a decimal number of 0 or more";
      },
      "");
}

// A comma-separated list from the environment, items trimmed, empty ones dropped.
std::vector<std::string> env_list(const char* variable) {
  std::vector<std::string> items;
  const char* value = std::getenv(variable);
  if (!value) return items;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    const auto item = text::trim_spaces_and_tabs(rest.substr(0, comma));
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return items;
}

// The options of who may use the server.
struct AccessTexts {
  std::vector<std::string> api_keys;
  std::string api_keys_file;
  std::vector<std::string> cors_origins;
  bool metrics_public = false;
  CLI::Option* api_key_option = nullptr;
  CLI::Option* api_keys_file_option = nullptr;
  CLI::Option* cors_option = nullptr;
  CLI::Option* metrics_public_flag = nullptr;
};

void add_access_options(CLI::App& app, AccessTexts& texts) {
  // Keys are never shown as defaults: the help screen prints none.
  texts.api_key_option =
      app.add_option("--api-key", texts.api_keys,
                     "An API key clients must send as 'Authorization: Bearer KEY' (repeatable; env API_KEYS, "
                     "comma-separated). Without keys the server is open to anyone who reaches it")
          ->type_name("KEY")
          ->allow_extra_args(false)
          ->check(CLI::Validator(
              [](std::string& key) -> std::string { return key.empty() ? "an API key cannot be empty" : ""; }, ""));
  texts.api_keys_file_option =
      app.add_option("--api-keys-file", texts.api_keys_file,
                     "File of API keys, one per line ('#' starts a comment); re-read on SIGHUP")
          ->type_name("API_KEYS_FILE")
          ->envname("API_KEYS_FILE");
  texts.cors_option =
      app.add_option("--cors-origin", texts.cors_origins,
                     "A web origin (scheme://host[:port], or * for any) whose pages may read answers "
                     "(repeatable; env CORS_ORIGINS, comma-separated)")
          ->type_name("ORIGIN")
          ->allow_extra_args(false)
          ->check(CLI::Validator(
              [](std::string& origin) -> std::string {
                if (access::is_valid_cors_origin(origin)) return {};
                return "invalid origin '" + origin + "': expected scheme://host[:port] (http or https) or *";
              },
              ""));
  texts.metrics_public_flag = app.add_flag("--metrics-public", texts.metrics_public,
                                           "Serve /metrics without an API key")
                                  ->envname("METRICS_PUBLIC")
                                  ->check(true_or_false("METRICS_PUBLIC"))
                                  ->disable_flag_override();
}

// The environment twins of the repeatable options, read when the option is
// not given; their values are checked like the command line's.
std::optional<std::string> apply_access(AccessTexts& texts, Args& args) {
  args.api_keys = texts.api_key_option->count() > 0 ? texts.api_keys : env_list("API_KEYS");
  if (texts.api_keys_file_option->count() > 0) args.api_keys_file = std::filesystem::path(texts.api_keys_file);
  args.cors_origins = texts.cors_option->count() > 0 ? texts.cors_origins : env_list("CORS_ORIGINS");
  for (const auto& origin : args.cors_origins)
    if (!access::is_valid_cors_origin(origin))
      return "CORS_ORIGINS: invalid origin '" + origin + "': expected scheme://host[:port] (http or https) or *";
  args.metrics_public = texts.metrics_public;
  return std::nullopt;
}

}  // namespace

Result<Args, Exit> try_parse(const std::vector<std::string>& arguments) {
  CLI::App app{"Orvella API Server", "orvella"};

  std::string ffmpeg;
  std::string model_dir = "./models";
  std::string host = "0.0.0.0";
  std::string port = std::to_string(DEFAULT_PORT);
  std::string transcription_device = "auto";
  std::string diarization_device = "auto";
  bool load_transcription_model = false;
  std::string chunk_seconds = "240";
  bool chunk_at_silence = false;
  std::string max_audio_seconds = "43200";

  const auto spellings = device_spellings();
  auto* ffmpeg_option =
      app.add_option("--ffmpeg", ffmpeg,
                     "The ffmpeg executable, or the directory that holds ffmpeg and ffprobe; needed for every upload")
          ->type_name("FFMPEG")
          ->envname("FFMPEG");
  app.add_option("-d,--model-dir", model_dir, "Directory the models are read from (nothing is written there)")
      ->type_name("MODEL_DIR")
      ->envname("MODEL_DIR")
      ->capture_default_str();
  app.add_option("--host", host, "Host address to bind to")->type_name("HOST")->envname("HOST")->capture_default_str();
  app.add_option("--port", port, "Port to listen on")
      ->type_name("PORT")
      ->envname("PORT")
      ->check(port_validator())
      ->capture_default_str();
  app.add_option("--transcription-device", transcription_device,
                 device_help("Execution provider for transcription inference (auto = best for platform)"))
      ->type_name("TRANSCRIPTION_DEVICE")
      ->envname("TRANSCRIPTION_DEVICE")
      ->check(CLI::IsMember(spellings))
      ->capture_default_str();
  app.add_option("--diarization-device", diarization_device,
                 device_help("Execution provider for diarization inference (auto = best for platform)"))
      ->type_name("DIARIZATION_DEVICE")
      ->envname("DIARIZATION_DEVICE")
      ->check(CLI::IsMember(spellings))
      ->capture_default_str();
  auto* flag = app.add_flag("--load-transcription-model,--ltm", load_transcription_model,
                            "Pre-load the transcription model at startup for faster first request")
                   ->envname("LOAD_TRANSCRIPTION_MODEL")
                   ->check(true_or_false("LOAD_TRANSCRIPTION_MODEL"))
                   ->disable_flag_override();
  app.add_option("--chunk-seconds", chunk_seconds,
                 "Length in seconds of the pieces long recordings are transcribed in")
      ->type_name("CHUNK_SECONDS")
      ->envname("CHUNK_SECONDS")
      ->check(chunk_seconds_validator())
      ->capture_default_str();
  auto* silence_flag = app.add_flag("--chunk-at-silence", chunk_at_silence,
                                    "Cut long recordings in the quietest 100 ms before each chunk boundary")
                           ->envname("CHUNK_AT_SILENCE")
                           ->check(true_or_false("CHUNK_AT_SILENCE"))
                           ->disable_flag_override();
  LimitTexts limits;
  add_limit_options(app, limits);
  AccessTexts access;
  add_access_options(app, access);

  app.add_option("--max-audio-seconds", max_audio_seconds,
                 "Longest audio accepted per request, in seconds; longer uploads are refused (0 = no limit)")
      ->type_name("MAX_AUDIO_SECONDS")
      ->envname("MAX_AUDIO_SECONDS")
      ->check(seconds_validator())
      ->capture_default_str();

  JobTexts jobs;
  add_job_options(app, jobs);

  // CLI11 parses from the back of the vector.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
    for (auto* once : {flag, silence_flag, access.metrics_public_flag})
      if (once->count() > 1) throw CLI::ArgumentMismatch::AtMost(once->get_name(), 1, once->count());
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(error, out, err);
    if (status != 0) status = USAGE_ERROR_STATUS;
    return fail(Exit{status, out.str(), err.str()});
  }

  Args args;
  if (ffmpeg_option->count() > 0) args.ffmpeg = std::filesystem::path(ffmpeg);
  args.model_dir = std::filesystem::path(model_dir);
  args.host = host;
  args.port = *parse_port(port);
  args.transcription_device = *parse_device(transcription_device);
  args.diarization_device = *parse_device(diarization_device);
  args.load_transcription_model = load_transcription_model;
  args.max_audio_seconds = *parse_seconds(max_audio_seconds);
  args.chunk_seconds = *parse_chunk_seconds(chunk_seconds);
  args.chunk_at_silence = chunk_at_silence;
  apply_limits(limits, args);
  apply_jobs(jobs, args);
  if (auto bad = apply_access(access, args))
    return fail(Exit{USAGE_ERROR_STATUS, "", *bad + "\nRun with --help for more information.\n"});
  return args;
}

Args parse(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  auto parsed = try_parse(arguments);
  if (parsed) return std::move(parsed).value();
  const Exit& exit = parsed.error();
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace orvella::cli
