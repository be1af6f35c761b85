#pragma once
// The settings of `orvella` and its command line. Every option has an
// environment variable twin (`orvella --help` lists both); a value on the
// command line wins over the environment, which wins over the default.
//
// The defaults are the initial values of `Args` below and are written nowhere
// else: the help screen shows them from there. Each option's spelling,
// variable, help and accepted values stand in one table in cli.cpp, which both
// the parser and `Args::validate` read.
//
// Usage errors (unknown option, missing or bad value, an option given twice)
// print the parser's message on standard error and exit with status 2;
// -h/--help prints the help screen on standard output and exits with 0.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "src/app/device.h"

namespace orvella::cli {

struct Args {
  // Where FFmpeg is (the executable or its directory); none: searched for.
  std::optional<std::filesystem::path> ffmpeg;
  std::filesystem::path model_dir = "./models";
  std::string host = "0.0.0.0";
  std::uint16_t port = 9090;
  Device transcription_device = Device::Auto;
  Device diarization_device = Device::Auto;
  bool load_transcription_model = false;
  // Length of the pieces a long recording is recognised in (at least 1), and
  // whether each cut moves back to the quietest moment before it.
  double chunk_seconds = 240.0;
  bool chunk_at_silence = true;
  // The transcription and diarization models' inference threads (1-1024); none: what the
  // process may use.
  std::optional<std::uint32_t> threads;
  // Limits on clients; the timeouts and the connection count at least 1.
  std::uint64_t max_upload_bytes = 0;  // 0: no limit
  std::uint32_t header_timeout_seconds = 30;
  std::uint32_t idle_timeout_seconds = 60;
  std::uint32_t max_connections = 4096;
  std::uint32_t max_connections_per_ip = 256;  // 0: no limit
  std::uint32_t max_realtime_sessions = 16;   // live transcription sessions open at once
  // Base time limit of an FFmpeg child (a conversion or cut gets 0.5 s more
  // per minute of audio), at least 1.
  std::uint32_t ffmpeg_timeout_seconds = 30;
  // Temporary disk for converted audio across requests; none: half the free
  // space of the temporary directory at start; 0: no limit.
  std::optional<std::uint64_t> max_temp_bytes;
  // Who may use the server: the accepted API keys (never logged), the
  // file more are read from, the web origins allowed to read answers, and
  // whether /metrics is open without a key.
  std::vector<std::string> api_keys;
  std::optional<std::filesystem::path> api_keys_file;
  // Keys that see every key's jobs (administrators'), and whether every key
  // sees every job even when several keys are in force (otherwise each
  // key's jobs are its own).
  std::vector<std::string> admin_api_keys;
  bool shared_jobs = false;
  std::vector<std::string> cors_origins;
  bool metrics_public = false;
  // Longest audio a request may hold, 12 hours; 0 means no limit.
  double max_audio_seconds = 43200.0;
  // The shared PostgreSQL job store's connection string (libpq's URI or
  // key=value forms; it may hold a password, so it is never logged as is),
  // and how long a worker's claim on a job lasts without renewal (1-3600).
  std::optional<std::string> jobs_db;
  std::uint32_t job_lease_seconds = 60;
  // Runs a job may start without keeping a new chunk before it fails
  // (1-1000): a job that ends the process each time does not loop.
  std::uint32_t job_max_attempts = 3;
  // Jobs: where they are kept, how many run at once, how many may wait, how
  // long a finished one is kept, and the free space a submission must leave.
  std::filesystem::path data_dir = "./data";
  std::uint32_t job_workers = 1;
  std::uint32_t max_queued_jobs = 100;
  // The jobs one key may have waiting while keys are tenants; none: half of
  // max_queued_jobs (rounded up); 0: no share beyond max_queued_jobs.
  std::optional<std::uint32_t> max_queued_jobs_per_key;
  std::uint32_t job_retention_seconds = 86400;
  std::uint64_t min_free_disk = 1ull << 30;

  // Success when every value is one its option accepts; otherwise the first
  // that is not, as "VARIABLE: why" (the environment variable's name, and the
  // wording of the option's usage error). Parsed settings always pass, except
  // for a list read from its environment variable, whose items are checked
  // here.
  Result<void, std::string> validate() const;

  bool operator==(const Args&) const = default;
};

// Parsing ended without settings: help was asked for, or the command line (or
// environment) was unusable. The texts are what would be printed.
struct Exit {
  int status;
  std::string out;  // for standard output (the help screen)
  std::string err;  // for standard error (the usage error)
};

inline constexpr int USAGE_ERROR_STATUS = 2;

// Parses the arguments (without the program name) against the process
// environment. Never exits.
Result<Args, Exit> try_parse(const std::vector<std::string>& arguments);

// Parses the process's command line; on Exit prints its texts and ends the
// process with its status.
Args parse(int argc, const char* const* argv);

// The environment variables the settings are read from, in the options'
// order.
std::vector<std::string> environment_variables();

}  // namespace orvella::cli
