#pragma once
// The command line of `orvella`: its options, each with an environment
// variable twin. A value on the command line wins over the environment, which
// wins over the default.
//
//   --ffmpeg FFMPEG                     FFMPEG                    (absent)
//   -d, --model-dir MODEL_DIR           MODEL_DIR                 ./models
//   --host HOST                         HOST                      0.0.0.0
//   --port PORT                         PORT                      9090
//   --transcription-device DEVICE       TRANSCRIPTION_DEVICE      auto
//   --diarization-device DEVICE         DIARIZATION_DEVICE        auto
//   --load-transcription-model, --ltm   LOAD_TRANSCRIPTION_MODEL  off ("true"/"false")
//   --chunk-seconds SECONDS             CHUNK_SECONDS             240 (a decimal number, at least 1)
//   --chunk-at-silence                  CHUNK_AT_SILENCE          off ("true"/"false")
//   --max-upload-bytes BYTES            MAX_UPLOAD_BYTES          0 (no limit)
//   --header-timeout SECONDS            HEADER_TIMEOUT            30
//   --idle-timeout SECONDS              IDLE_TIMEOUT              60
//   --max-connections COUNT             MAX_CONNECTIONS           4096
//   --max-connections-per-ip COUNT      MAX_CONNECTIONS_PER_IP    256 (0: no limit)
//   --ffmpeg-timeout SECONDS            FFMPEG_TIMEOUT            30
//   --max-temp-bytes BYTES              MAX_TEMP_BYTES            half the free space of TMPDIR at start (0: no limit)
//   --max-audio-seconds SECONDS         MAX_AUDIO_SECONDS         43200 (0: no limit)
//   --api-key KEY (repeatable)          API_KEYS (comma-separated) none: open to all
//   --api-keys-file FILE                API_KEYS_FILE             none (one key per line, re-read on SIGHUP)
//   --cors-origin ORIGIN (repeatable)   CORS_ORIGINS (comma-separated) none ("*": any origin)
//   --metrics-public                    METRICS_PUBLIC            off ("true"/"false")
//   --data-dir DIR                      DATA_DIR                  ./data
//   --job-workers COUNT                 JOB_WORKERS               1
//   --max-queued-jobs COUNT             MAX_QUEUED_JOBS           100 (0: no limit)
//   --job-retention SECONDS             JOB_RETENTION             86400
//   --min-free-disk BYTES               MIN_FREE_DISK             1073741824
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

inline constexpr double DEFAULT_MAX_AUDIO_SECONDS = 43200.0;  // 12 hours

struct Args {
  // Length of the pieces a long recording is recognised in, and whether each
  // cut moves back to the quietest moment before it.
  double chunk_seconds = 240.0;
  bool chunk_at_silence = false;
  std::optional<std::filesystem::path> ffmpeg;
  std::filesystem::path model_dir;
  std::string host;
  std::uint16_t port = 0;
  Device transcription_device = Device::Auto;
  Device diarization_device = Device::Auto;
  bool load_transcription_model = false;
  // Limits on clients; whole decimal numbers, the timeouts and the
  // connection count at least 1.
  std::uint64_t max_upload_bytes = 0;  // 0: no limit
  std::uint32_t header_timeout_seconds = 30;
  std::uint32_t idle_timeout_seconds = 60;
  std::uint32_t max_connections = 4096;
  std::uint32_t max_connections_per_ip = 256;  // 0: no limit
  // Base time limit of an FFmpeg child (a conversion or cut gets 0.5 s more
  // per minute of audio), at least 1.
  std::uint32_t ffmpeg_timeout_seconds = 30;
  // Temporary disk for converted audio across requests; none: half the free
  // space of the temporary directory at start; 0: no limit.
  std::optional<std::uint64_t> max_temp_bytes;
  // Longest audio a request may hold; 0 means no limit.
  double max_audio_seconds = DEFAULT_MAX_AUDIO_SECONDS;
  // Who may use the server: the accepted API keys (never logged), the
  // file more are read from, the web origins allowed to read answers, and
  // whether /metrics is open without a key.
  std::vector<std::string> api_keys;
  std::optional<std::filesystem::path> api_keys_file;
  std::vector<std::string> cors_origins;
  bool metrics_public = false;
  // Jobs: where they are kept, how many run at once, how many may wait, how
  // long a finished one is kept, and the free space a submission must leave.
  std::filesystem::path data_dir = "./data";
  std::uint32_t job_workers = 1;
  std::uint32_t max_queued_jobs = 100;
  std::uint32_t job_retention_seconds = 86400;
  std::uint64_t min_free_disk = 1ull << 30;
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

}  // namespace orvella::cli
