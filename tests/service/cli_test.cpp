/*
 * Checks how Args is filled from command-line flags, environment variables and defaults, and which
 * inputs are refused. Most tests are tables. A SettingsCase gives a name, the arguments, an
 * environment and the Args expected, and expect_parsed_as checks it. A UsageErrorCase gives a text
 * that the error message must contain, and usage_error_of checks it. Across the tables, a flag
 * beats its variable, and giving a single-valued option twice is an error. The help tests call
 * try_parse directly: --help comes back on the error side with status 0 and the screen in out.
 * Args::validate is tested separately on Args built in code.
 */
#include "src/app/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/settings_cases.h"

namespace orvella::cli {
namespace {

using namespace testing;

// The defaults, spelled out rather than taken from Args itself.
Args defaults() {
  // Only these three fields are restated here. Every other field is compared against Args's own
  // initialiser. For example, the "chunk at silence" rows expect defaults(), so chunk_at_silence
  // must already start out true.
  Args a;
  a.model_dir = "./models";
  a.host = "0.0.0.0";
  a.port = 9090;
  return a;
}

// Short for settings_with in these tables.
template <class F>
Args with(F change) {
  // Deduces the lambda's type so each table row can pass a plain lambda that edits the expected
  // Args.
  return settings_with(change);
}

// Covers the precedence rule (flag over variable over default) option by option, plus the edge
// values each option accepts.
TEST(CommandLine, ResolvesFlagsEnvironmentAndDefaults) {
  // The port rows show 0 and 65535 (written with a leading zero) are both accepted. The path row
  // shows bytes that are not valid UTF-8 reach the filesystem::path unchanged.
  const SettingsCase cases[] = {
      {"nothing", {}, {}, defaults()},
      {"port flag over environment", {"--port", "7000"}, {{"PORT", "8080"}}, with([](Args& a) { a.port = 7000; })},
      {"port environment", {}, {{"PORT", "8080"}}, with([](Args& a) { a.port = 8080; })},
      {"port 0", {"--port=0"}, {}, with([](Args& a) { a.port = 0; })},
      {"port 65535 with leading zeros", {"--port", "065535"}, {}, with([](Args& a) { a.port = 65535; })},
      {"short model dir", {"-d", "/srv/models"}, {}, with([](Args& a) { a.model_dir = "/srv/models"; })},
      {"long model dir", {"--model-dir", "/srv/models"}, {}, with([](Args& a) { a.model_dir = "/srv/models"; })},
      {"model dir environment", {}, {{"MODEL_DIR", "/m"}}, with([](Args& a) { a.model_dir = "/m"; })},
      {"flag model dir over environment", {"-d", "/a"}, {{"MODEL_DIR", "/m"}}, with([](Args& a) { a.model_dir = "/a"; })},
      {"path bytes kept as given", {"--ffmpeg", "/opt/\xff\xfe/ffmpeg"}, {},
       with([](Args& a) { a.ffmpeg = std::filesystem::path("/opt/\xff\xfe/ffmpeg"); })},
      {"ffmpeg environment", {}, {{"FFMPEG", "/usr/bin"}}, with([](Args& a) { a.ffmpeg = "/usr/bin"; })},
      {"host", {"--host", "localhost"}, {{"HOST", "::1"}}, with([](Args& a) { a.host = "localhost"; })},
      {"host environment", {}, {{"HOST", "::1"}}, with([](Args& a) { a.host = "::1"; })},
      {"devices", {"--transcription-device", "cuda", "--diarization-device=directml"}, {},
       with([](Args& a) {
         // Device names are lower-case, and a value may follow its flag either as the next
         // argument or after '='.
         a.transcription_device = Device::Cuda;
         a.diarization_device = Device::Directml;
       })},
      {"device environment", {}, {{"TRANSCRIPTION_DEVICE", "coreml"}, {"DIARIZATION_DEVICE", "cpu"}},
       with([](Args& a) {
         // Devices come from two separate variables, one per use, each resolved independently.
         a.transcription_device = Device::Coreml;
         a.diarization_device = Device::Cpu;
       })},
      {"ltm", {"--ltm"}, {}, with([](Args& a) { a.load_transcription_model = true; })},
      {"long pre-load flag", {"--load-transcription-model"}, {}, with([](Args& a) { a.load_transcription_model = true; })},
      {"pre-load environment true", {}, {{"LOAD_TRANSCRIPTION_MODEL", "true"}},
       with([](Args& a) { a.load_transcription_model = true; })},
      {"pre-load environment false", {}, {{"LOAD_TRANSCRIPTION_MODEL", "false"}}, defaults()},
      {"pre-load flag beats a bad environment value", {"--ltm"}, {{"LOAD_TRANSCRIPTION_MODEL", "1"}},
       with([](Args& a) { a.load_transcription_model = true; })},
      {"chunk seconds", {"--chunk-seconds", "60"}, {{"CHUNK_SECONDS", "120"}}, with([](Args& a) { a.chunk_seconds = 60.0; })},
      {"chunk seconds environment", {}, {{"CHUNK_SECONDS", "120"}}, with([](Args& a) { a.chunk_seconds = 120.0; })},
      {"fractional chunk seconds", {"--chunk-seconds=90.5"}, {}, with([](Args& a) { a.chunk_seconds = 90.5; })},
      {"shortest chunk", {"--chunk-seconds", "1"}, {}, with([](Args& a) { a.chunk_seconds = 1.0; })},
      {"chunk at silence", {"--chunk-at-silence"}, {}, defaults()},
      {"chunk at silence environment", {}, {{"CHUNK_AT_SILENCE", "true"}}, defaults()},
      {"exact cuts", {"--chunk-at-silence=false"}, {}, with([](Args& a) { a.chunk_at_silence = false; })},
      {"exact cuts beat the environment", {"--chunk-at-silence=false"}, {{"CHUNK_AT_SILENCE", "true"}},
       with([](Args& a) { a.chunk_at_silence = false; })},
      {"chunk at silence environment false", {}, {{"CHUNK_AT_SILENCE", "false"}},
       with([](Args& a) { a.chunk_at_silence = false; })},
      {"threads", {"--threads", "3"}, {{"THREADS", "5"}}, with([](Args& a) { a.threads = 3; })},
      {"threads environment", {}, {{"THREADS", "5"}}, with([](Args& a) { a.threads = 5; })},
      {"duration limit", {"--max-audio-seconds", "3600"}, {{"MAX_AUDIO_SECONDS", "60"}},
       with([](Args& a) { a.max_audio_seconds = 3600.0; })},
      {"duration limit environment", {}, {{"MAX_AUDIO_SECONDS", "90.5"}},
       with([](Args& a) { a.max_audio_seconds = 90.5; })},
      {"no duration limit", {"--max-audio-seconds=0"}, {}, with([](Args& a) { a.max_audio_seconds = 0.0; })},
      {"job settings", {"--data-dir", "/srv/jobs", "--job-workers", "2", "--max-queued-jobs", "0",
                        "--job-retention", "60", "--min-free-disk", "0"},
       {{"DATA_DIR", "/d"}, {"JOB_WORKERS", "4"}},
       with([](Args& a) {
         // Flags override DATA_DIR and JOB_WORKERS even when those are set. A queue bound of 0 and
         // a free-disk floor of 0 are accepted.
         a.data_dir = "/srv/jobs";
         a.job_workers = 2;
         a.max_queued_jobs = 0;
         a.job_retention_seconds = 60;
         a.min_free_disk = 0;
       })},
      {"job settings environment",
       {},
       {{"DATA_DIR", "/d"}, {"JOB_WORKERS", "3"}, {"MAX_QUEUED_JOBS", "5"}, {"JOB_RETENTION", "3600"},
        {"MIN_FREE_DISK", "18446744073709551615"}},
       with([](Args& a) {
         // Every job setting that has a variable is read from it when no flag is given.
         a.data_dir = "/d";
         a.job_workers = 3;
         a.max_queued_jobs = 5;
         a.job_retention_seconds = 3600;
         // This is 2^64 - 1, the largest value a 64-bit unsigned size holds, and it is accepted
         // from the environment.
         a.min_free_disk = 18446744073709551615ull;
       })},
      {"tenants", {"--admin-api-key", "boss", "--shared-jobs", "--max-queued-jobs-per-key", "0"},
       {{"ADMIN_API_KEYS", "x"}, {"MAX_QUEUED_JOBS_PER_KEY", "7"}},
       with([](Args& a) {
         // A single --admin-api-key replaces the whole ADMIN_API_KEYS list from the environment
         // rather than adding to it.
         a.admin_api_keys = {"boss"};
         a.shared_jobs = true;
         a.max_queued_jobs_per_key = 0;
       })},
      {"tenants environment", {}, {{"ADMIN_API_KEYS", "boss, chief"}, {"SHARED_JOBS", "true"}, {"MAX_QUEUED_JOBS_PER_KEY", "7"}},
       with([](Args& a) {
         // The variable is split at commas, and the space after each comma is trimmed off.
         a.admin_api_keys = {"boss", "chief"};
         a.shared_jobs = true;
         a.max_queued_jobs_per_key = 7;
       })},
  };
  // Each row's arguments and environment are parsed and compared against its expected Args.
  for (const auto& c : cases) expect_parsed_as(c);
}

// The expected text is sometimes just the option name and sometimes the whole message. Errors in
// value-taking variables are reported under the flag's name (PORT gives "--port"). Errors in the
// true/false variables name the variable itself, such as LOAD_TRANSCRIPTION_MODEL or
// CHUNK_AT_SILENCE.
TEST(CommandLine, UsageErrorsGiveStatus2) {
  // The numeric options accept only plain digits: "+80", "0x50", "60s", "6e1" and "inf" are all
  // refused. Boolean variables accept only lower-case "true" or "false". Repeating an option is
  // refused even for flags that take no value.
  const UsageErrorCase cases[] = {
      {"port 65536", {"--port", "65536"}, {}, "--port"},
      {"signed port", {"--port", "+80"}, {}, "--port: invalid port '+80': expected a number in 0-65535"},
      {"signed port from environment", {}, {{"PORT", "+80"}}, "--port: invalid port '+80': expected a number in 0-65535"},
      {"port -1", {"--port", "-1"}, {}, "--port"},
      {"hexadecimal port", {"--port", "0x50"}, {}, "--port"},
      {"empty port", {"--port="}, {}, "--port"},
      {"bad port from environment", {}, {{"PORT", "99999"}}, "--port"},
      {"upper-case device", {"--transcription-device", "CUDA"}, {}, "{auto,cpu,coreml,cuda,directml}"},
      {"device alias", {"--diarization-device", "gpu"}, {}, "{auto,cpu,coreml,cuda,directml}"},
      {"bad device from environment", {}, {{"TRANSCRIPTION_DEVICE", "Cpu"}}, "--transcription-device"},
      {"pre-load variable 1", {}, {{"LOAD_TRANSCRIPTION_MODEL", "1"}}, "LOAD_TRANSCRIPTION_MODEL"},
      {"pre-load variable TRUE", {}, {{"LOAD_TRANSCRIPTION_MODEL", "TRUE"}}, "LOAD_TRANSCRIPTION_MODEL"},
      {"chunk shorter than a second", {"--chunk-seconds", "0.5"}, {}, "--chunk-seconds"},
      {"zero chunk", {"--chunk-seconds", "0"}, {}, "--chunk-seconds"},
      {"negative chunk", {"--chunk-seconds=-60"}, {}, "--chunk-seconds"},
      {"chunk with unit", {"--chunk-seconds", "60s"}, {}, "--chunk-seconds"},
      {"chunk in exponent form", {"--chunk-seconds", "6e1"}, {}, "--chunk-seconds"},
      {"infinite chunk", {"--chunk-seconds", "inf"}, {}, "--chunk-seconds"},
      {"bad chunk from environment", {}, {{"CHUNK_SECONDS", "sixty"}}, "--chunk-seconds"},
      {"chunk at silence variable 1", {}, {{"CHUNK_AT_SILENCE", "1"}}, "CHUNK_AT_SILENCE"},
      {"repeated chunk at silence", {"--chunk-at-silence", "--chunk-at-silence"}, {}, "--chunk-at-silence"},
      {"repeated port", {"--port", "1", "--port", "2"}, {}, "--port"},
      {"repeated model dir", {"-d", "a", "-d", "b"}, {}, "--model-dir"},
      {"repeated pre-load flag", {"--ltm", "--ltm"}, {}, "--load-transcription-model"},
      {"missing value", {"--host"}, {}, "--host"},
      {"unknown option", {"--workers", "4"}, {}, "--workers"},
      {"no threads", {"--threads", "0"}, {}, "--threads"},
      {"threads in words", {}, {{"THREADS", "all"}}, "--threads"},
      {"chunk at silence as a number", {"--chunk-at-silence=1"}, {}, "--chunk-at-silence"},
      {"positional", {"extra"}, {}, "extra"},
      {"value on the flag", {"--ltm=false"}, {}, "ltm"},
      {"negative duration limit", {"--max-audio-seconds", "-1"}, {}, "--max-audio-seconds"},
      {"duration limit not a number", {}, {{"MAX_AUDIO_SECONDS", "12h"}}, "--max-audio-seconds"},
      {"infinite duration limit", {"--max-audio-seconds", "inf"}, {}, "--max-audio-seconds"},
      {"no job workers", {"--job-workers", "0"}, {}, "--job-workers"},
      {"job retention with unit", {}, {{"JOB_RETENTION", "24h"}}, "--job-retention"},
      {"negative queue bound", {"--max-queued-jobs", "-1"}, {}, "--max-queued-jobs"},
      {"free disk with unit", {"--min-free-disk", "1GiB"}, {}, "--min-free-disk"},
  };
  // Each row must fail, with the row's text appearing in the message.
  for (const auto& c : cases) usage_error_of(c);
}

// Size options take the full unsigned 64-bit range. The timeouts are whole seconds, from 1 up to
// 86400. The connection limit must be at least 1.
TEST(CommandLine, LimitOptions) {
  const SettingsCase good[] = {
      {"defaults", {}, {}, defaults()},
      {"flags",
       {"--max-upload-bytes", "18446744073709551615", "--header-timeout", "1", "--idle-timeout=86400",
        "--max-connections", "100"},
       {},
       with([](Args& a) {
         // Upload size accepts 2^64 - 1. The bad table below refuses 18446744073709551616, which
         // is one past it.
         a.max_upload_bytes = 18446744073709551615u;
         a.header_timeout_seconds = 1;
         a.idle_timeout_seconds = 86400;
         a.max_connections = 100;
       })},
      {"environment",
       {},
       {{"MAX_UPLOAD_BYTES", "1048576"}, {"HEADER_TIMEOUT", "5"}, {"IDLE_TIMEOUT", "7"}, {"MAX_CONNECTIONS", "1"}},
       with([](Args& a) {
         a.max_upload_bytes = 1048576;
         a.header_timeout_seconds = 5;
         a.idle_timeout_seconds = 7;
         a.max_connections = 1;
       })},
      {"flag over environment", {"--max-connections", "9"}, {{"MAX_CONNECTIONS", "1"}},
       with([](Args& a) { a.max_connections = 9; })},
      {"children, temporary disk and one address's connections",
       {"--max-connections-per-ip", "0", "--ffmpeg-timeout", "86400", "--max-temp-bytes", "0"},
       {{"MAX_CONNECTIONS_PER_IP", "5"}, {"FFMPEG_TIMEOUT", "5"}, {"MAX_TEMP_BYTES", "5"}},
       with([](Args& a) {
         // Unlike --max-connections and --ffmpeg-timeout, these three options accept 0.
         a.max_connections_per_ip = 0;
         a.ffmpeg_timeout_seconds = 86400;
         a.max_temp_bytes = 0;
       })},
      {"the same from the environment",
       {},
       {{"MAX_CONNECTIONS_PER_IP", "1000000"}, {"FFMPEG_TIMEOUT", "1"}, {"MAX_TEMP_BYTES", "18446744073709551615"}},
       with([](Args& a) {
         // 1000000 is the per-address maximum; the bad table shows 1000001 refused with the
         // 0-1000000 range named.
         a.max_connections_per_ip = 1000000;
         a.ffmpeg_timeout_seconds = 1;
         a.max_temp_bytes = 18446744073709551615u;
       })},
  };
  for (const auto& c : good) expect_parsed_as(c);
  // Refusals for the limits: signs, units, fractions, overflow past 64 bits, zero where at least 1
  // is needed, and hexadecimal values from the environment.
  const UsageErrorCase bad[] = {
      {"negative size", {"--max-upload-bytes", "-1"}, {}, "--max-upload-bytes"},
      {"size with a unit", {"--max-upload-bytes", "10M"}, {}, "--max-upload-bytes"},
      {"size over 64 bits", {"--max-upload-bytes", "18446744073709551616"}, {}, "--max-upload-bytes"},
      {"zero header timeout", {"--header-timeout", "0"}, {}, "--header-timeout"},
      {"fractional idle timeout", {"--idle-timeout", "1.5"}, {}, "--idle-timeout"},
      {"idle timeout over a day", {"--idle-timeout", "86401"}, {}, "--idle-timeout"},
      {"zero connections", {"--max-connections", "0"}, {}, "--max-connections"},
      {"hexadecimal connections", {}, {{"MAX_CONNECTIONS", "0x10"}}, "--max-connections"},
      {"too many connections from one address", {"--max-connections-per-ip", "1000001"}, {},
       "--max-connections-per-ip: invalid value '1000001': expected a whole number in 0-1000000"},
      {"zero FFmpeg timeout", {}, {{"FFMPEG_TIMEOUT", "0"}}, "--ffmpeg-timeout"},
      {"negative temporary disk", {"--max-temp-bytes", "-1"}, {}, "--max-temp-bytes"},
  };
  // Each limit row must fail, with the option named in its message.
  for (const auto& c : bad) usage_error_of(c);
}

// The two sources split key lists differently. Each --api-key value is taken whole, commas and all
// ("b,c"). API_KEYS is split at commas, trimmed, and empty items are dropped.
TEST(CommandLine, AccessOptions) {
  const SettingsCase good[] = {
      {"defaults: open, no origins", {}, {}, defaults()},
      {"keys repeated", {"--api-key", "a", "--api-key=b,c"}, {}, with([](Args& a) { a.api_keys = {"a", "b,c"}; })},
      {"keys from the environment, trimmed, empty items dropped", {}, {{"API_KEYS", " a , b,,c "}},
       with([](Args& a) { a.api_keys = {"a", "b", "c"}; })},
      {"flag keys replace the environment's", {"--api-key", "x"}, {{"API_KEYS", "a,b"}},
       with([](Args& a) { a.api_keys = {"x"}; })},
      {"key file", {"--api-keys-file", "/etc/orvella/keys"}, {},
       with([](Args& a) { a.api_keys_file = "/etc/orvella/keys"; })},
      {"key file from the environment", {}, {{"API_KEYS_FILE", "/k"}}, with([](Args& a) { a.api_keys_file = "/k"; })},
      {"origins", {"--cors-origin", "http://127.0.0.1:8000", "--cors-origin", "https://app.example.com"}, {},
       with([](Args& a) { a.cors_origins = {"http://127.0.0.1:8000", "https://app.example.com"}; })},
      {"origins from the environment", {}, {{"CORS_ORIGINS", "*, http://[::1]:3000"}},
       with([](Args& a) { a.cors_origins = {"*", "http://[::1]:3000"}; })},
      {"public metrics", {"--metrics-public"}, {}, with([](Args& a) { a.metrics_public = true; })},
      {"public metrics from the environment", {}, {{"METRICS_PUBLIC", "true"}},
       with([](Args& a) { a.metrics_public = true; })},
  };
  for (const auto& c : good) expect_parsed_as(c);
  // With "--api-key a b", only "a" belongs to the option, so "b" is reported as a stray argument.
  // An origin error from the environment names CORS_ORIGINS rather than the flag.
  const UsageErrorCase bad[] = {
      {"empty key", {"--api-key", ""}, {}, "an API key cannot be empty"},
      {"two values for one key option", {"--api-key", "a", "b"}, {}, "b"},
      {"origin with a path", {"--cors-origin", "http://x.test/app"}, {}, "invalid origin 'http://x.test/app'"},
      {"origin without a scheme", {"--cors-origin", "x.test"}, {}, "--cors-origin"},
      {"bad origin from the environment", {}, {{"CORS_ORIGINS", "http://ok.test,file://x"}},
       "CORS_ORIGINS: invalid origin 'file://x'"},
      {"public metrics variable 1", {}, {{"METRICS_PUBLIC", "1"}}, "METRICS_PUBLIC"},
      {"repeated public metrics", {"--metrics-public", "--metrics-public"}, {}, "--metrics-public"},
      {"repeated key file", {"--api-keys-file", "a", "--api-keys-file", "b"}, {}, "--api-keys-file"},
  };
  // Each access row must fail, with its text appearing in the message.
  for (const auto& c : bad) usage_error_of(c);
}

// A key is set through both the flag and the environment, and neither value may appear anywhere in
// the help screen. The help shows placeholders such as KEY instead.
TEST(CommandLine, HelpNeverShowsAKey) {
  ScopedSettingsEnvironment env(std::map<std::string, std::string>{{"API_KEYS", "secret-from-env"}});
  auto parsed = try_parse({"--api-key", "secret-from-flag", "--help"});
  // Help is delivered through the error branch, so error() is only read after confirming parsing
  // did not succeed.
  ASSERT_FALSE(parsed);
  // Status 0 is what separates a help request from a usage error, which gives status 2.
  EXPECT_EQ(parsed.error().status, 0);
  const std::string& help = parsed.error().out;
  for (const char* text : {"--api-key KEY", "--api-keys-file API_KEYS_FILE", "(Env:API_KEYS_FILE)",
                           "--cors-origin ORIGIN", "--metrics-public", "(Env:METRICS_PUBLIC)"})
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  // The substring "secret" covers both key values at once.
  EXPECT_EQ(help.find("secret"), std::string::npos) << help;
}

// The environment is emptied so the "=9090", "=240" and "=./data" defaults shown on the screen
// come from Args alone.
TEST(CommandLine, HelpListsEveryOptionAndDeviceAndGivesStatus0) {
  ScopedSettingsEnvironment env({});
  auto parsed = try_parse({"--help"});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().status, 0);
  const std::string& help = parsed.error().out;
  // rfind starting at position 0 can only match at the start, so this checks that the screen
  // begins with the title.
  EXPECT_EQ(help.rfind("Orvella API Server\n", 0), 0u) << help;
  for (const char* text :
       {"Usage: orvella", "--ffmpeg FFMPEG", "(Env:FFMPEG)",
        "The ffmpeg executable, or the directory that holds ffmpeg and ffprobe; needed for every upload",
        "-d,--model-dir MODEL_DIR", "Directory the models are read from (nothing is written there)", "--host HOST", "Host address to bind to", "--port PORT", "Port to listen on",
        "=9090", "--transcription-device TRANSCRIPTION_DEVICE", "--diarization-device DIARIZATION_DEVICE",
        "Execution provider for transcription inference (auto = best for platform)",
        "Execution provider for diarization inference (auto = best for platform)",
        "--load-transcription-model,--ltm", "(Env:LOAD_TRANSCRIPTION_MODEL)",
        "Pre-load the transcription model at startup for faster first request", "--chunk-seconds CHUNK_SECONDS",
        "(Env:CHUNK_SECONDS)", "=240", "--chunk-at-silence", "(Env:CHUNK_AT_SILENCE)", "--data-dir DATA_DIR",
        "=./data", "--job-workers JOB_WORKERS", "--max-queued-jobs MAX_QUEUED_JOBS", "--job-retention JOB_RETENTION",
        "--min-free-disk MIN_FREE_DISK", "--threads THREADS", "(Env:THREADS)"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
  // Every entry of DEVICE_SPELLINGS must appear in the form "spelling: help".
  for (const auto& device : DEVICE_SPELLINGS)
    EXPECT_NE(help.find(std::string(device.spelling) + ": " + std::string(device.help)), std::string::npos)
        << device.spelling;
  EXPECT_NE(help.find("--version"), std::string::npos);
}

// Settings built in code (not parsed) are held to what the options accept,
// and refused in the words of the option's usage error.
TEST(Settings, ValidateNamesTheFirstValueAnOptionWouldRefuse) {
  // One validate case: the change applied to a default-built Args, and the exact message expected.
  struct ValidateCase {
    std::string name;
    std::function<void(Args&)> change;
    std::string fault;  // empty: accepted
  };
  // The messages name the environment variable, not the flag, and quote the refused value. For NaN
  // the quoted value is 'nan'. The jobs database message leaves the value out entirely.
  const ValidateCase cases[] = {
      {"defaults", [](Args&) {}, ""},
      {"every bound reached",
       [](Args& a) {
         a.port = 0;
         a.chunk_seconds = 1.0;
         // 1024 is the top of the 1-1024 thread range and is accepted.
         a.threads = 1024;
         a.max_upload_bytes = std::numeric_limits<std::uint64_t>::max();
         a.max_connections_per_ip = 0;
         a.max_temp_bytes = 0;
         a.max_audio_seconds = 0.0;
         a.api_keys = {"k"};
         a.cors_origins = {"*", "https://app.example.com"};
         a.jobs_db = "host=/run/postgresql dbname=jobs";
         a.job_lease_seconds = 3600;
         // 1000 is the top of the 1-1000 attempt range; 0 is refused below.
         a.job_max_attempts = 1000;
         // 64 is the top of the 1-64 worker range; 65 is refused below.
         a.job_workers = 64;
         // Ten years in seconds: 365 * 86400 = 31,536,000, and times 10 gives 315,360,000. This is
         // accepted and still fits in an int.
         a.job_retention_seconds = 10 * 365 * 86400;
       },
       ""},
      {"no threads", [](Args& a) { a.threads = 0; }, "THREADS: invalid value '0': expected a whole number in 1-1024"},
      {"chunk under a second", [](Args& a) { a.chunk_seconds = 0.5; },
       "CHUNK_SECONDS: invalid chunk length '0.5': expected a number of seconds, at least 1"},
      {"duration limit not a number", [](Args& a) { a.max_audio_seconds = std::nan(""); },
       "MAX_AUDIO_SECONDS: invalid number of seconds 'nan': expected a decimal number of 0 or more"},
      {"zero header timeout", [](Args& a) { a.header_timeout_seconds = 0; },
       "HEADER_TIMEOUT: invalid value '0': expected a whole number in 1-86400"},
      {"an empty key among others", [](Args& a) { a.api_keys = {"k", ""}; }, "API_KEYS: an API key cannot be empty"},
      {"origin with a path", [](Args& a) { a.cors_origins = {"*", "http://x.test/app"}; },
       "CORS_ORIGINS: invalid origin 'http://x.test/app': expected scheme://host[:port] (http or https) or *"},
      {"jobs database that is a file name, never repeated", [](Args& a) { a.jobs_db = "secret.db"; },
       "JOBS_DB: expected a postgresql:// URL or a key=value connection string"},
      {"too many job workers", [](Args& a) { a.job_workers = 65; },
       "JOB_WORKERS: invalid value '65': expected a whole number in 1-64"},
      {"no job attempts", [](Args& a) { a.job_max_attempts = 0; },
       "JOB_MAX_ATTEMPTS: invalid value '0': expected a whole number in 1-1000"},
      {"the first in the options' order",
       [](Args& a) {
         // min_free_disk = 0 is valid. Of the two faults, threads comes before job workers, so
         // validate stops at the first failing option in the options' order and reports only that
         // one.
         a.min_free_disk = 0;
         a.job_workers = 0;
         a.threads = 0;
       },
       "THREADS: invalid value '0': expected a whole number in 1-1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Args for each case, so one case's change cannot carry into the next.
    Args args;
    c.change(args);
    auto valid = args.validate();
    // An accepted Args maps to an empty string, so a single comparison covers both the success and
    // the failure cases.
    EXPECT_EQ(valid ? std::string{} : valid.error(), c.fault);
  }
}

// Every variable a setting is read from is one the help screen names, and the
// other way round: the tests' environment scope clears exactly these.
TEST(Settings, EnvironmentVariablesAreTheHelpScreens) {
  // The help screen is the only source of variable names here, so its text must name every
  // variable exactly once.
  ScopedSettingsEnvironment env({});
  auto parsed = try_parse({"--help"});
  ASSERT_FALSE(parsed);
  const std::string& help = parsed.error().out;
  std::vector<std::string> named;
  // Each "(Env:NAME)" marker yields NAME: it starts 5 characters past "(Env:" and runs to the ')'.
  // For "(Env:PORT)" at position p, the ')' sits at p + 9, so the length is 9 - 5 = 4, which gives
  // "PORT".
  for (std::size_t at = help.find("(Env:"); at != std::string::npos; at = help.find("(Env:", at + 1))
    named.push_back(help.substr(at + 5, help.find(')', at) - at - 5));
  // The repeatable options name theirs in their help text.
  for (const char* list : {"env API_KEYS,", "env ADMIN_API_KEYS,", "env CORS_ORIGINS,"}) {
    ASSERT_NE(help.find(list), std::string::npos) << list;
    // This drops the leading "env " and the trailing comma. "env API_KEYS," is 13 characters, so
    // substr(4, 8) gives "API_KEYS".
    named.push_back(std::string(list).substr(4, std::strlen(list) - 5));
  }
  auto variables = environment_variables();
  // Sorting makes order irrelevant, but duplicates still count, so a variable named twice on the
  // screen makes the lists differ.
  std::sort(named.begin(), named.end());
  std::sort(variables.begin(), variables.end());
  EXPECT_EQ(variables, named);
}

}  // namespace
}  // namespace orvella::cli
