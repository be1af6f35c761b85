#include "src/app/cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "src/app/access/cors.h"
#include "src/app/jobs/postgres/conninfo.h"
#include "src/app/version.h"
#include "src/engines/transcriber/chunking.h"

namespace orvella::cli {
namespace {

constexpr std::uint32_t MAX_THREADS = 1024;
constexpr std::uint32_t MAX_SECONDS = 86400;
constexpr std::uint32_t MAX_CONNECTIONS = 1000000;
constexpr std::uint32_t MAX_LEASE_SECONDS = 3600;
constexpr std::uint32_t MAX_JOB_WORKERS = 64;
constexpr std::uint32_t MAX_JOB_ATTEMPTS = 1000;
constexpr std::uint32_t MAX_QUEUED_JOBS = 1000000;
constexpr std::uint32_t MAX_RETENTION_SECONDS = 10 * 365 * 86400;
constexpr std::uint64_t MAX_BYTES = std::numeric_limits<std::uint64_t>::max();

// The wording of every refusal that may repeat the value given.
std::string invalid(std::string_view what, std::string_view text, std::string_view expected) {
  return fmt::format("invalid {} '{}': expected {}", what, text, expected);
}

// The forms a value may take. Each reads a value's text (none: refused),
// words the refusal, says whether a value set in code is one it could have
// read, and shows a value (the help screen's defaults, refusals in
// Args::validate). A form without `refusal` takes any text.

// Paths and free text, taken as given: a path's bytes need not be valid text.
template <class T>
struct AsGiven {
  std::optional<T> read(const std::string& text) const { return T(text); }
  bool accepts(const T&) const { return true; }
  std::string show(const T& value) const {
    if constexpr (std::is_same_v<T, std::filesystem::path>) return value.string();
    else return value;
  }
};

// Decimal digits only: CLI11's own integer conversion would also take a sign
// and hexadecimal and octal forms.
template <class Unsigned>
std::optional<Unsigned> read_digits(const std::string& text) {
  Unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

struct PortNumber {
  std::optional<std::uint16_t> read(const std::string& text) const { return read_digits<std::uint16_t>(text); }
  std::string refusal(const std::string& text) const { return invalid("port", text, "a number in 0-65535"); }
  bool accepts(std::uint16_t) const { return true; }
  std::string show(std::uint16_t value) const { return std::to_string(value); }
};

// A whole number in [minimum, maximum].
template <class Unsigned>
struct WholeNumber {
  Unsigned minimum;
  Unsigned maximum;

  std::optional<Unsigned> read(const std::string& text) const {
    auto value = read_digits<Unsigned>(text);
    if (!value || !accepts(*value)) return std::nullopt;
    return value;
  }
  std::string refusal(const std::string& text) const {
    return invalid("value", text, fmt::format("a whole number in {}-{}", minimum, maximum));
  }
  bool accepts(Unsigned value) const { return value >= minimum && value <= maximum; }
  std::string show(Unsigned value) const { return std::to_string(value); }
};

// A finite decimal number of at least `minimum`: no exponent, hexadecimal,
// infinity or NaN.
struct DecimalNumber {
  double minimum;
  std::string_view what;
  std::string expected;

  std::optional<double> read(const std::string& text) const {
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || ec != std::errc{} || ptr != end || !accepts(value)) return std::nullopt;
    return value;
  }
  std::string refusal(const std::string& text) const { return invalid(what, text, expected); }
  bool accepts(double value) const { return std::isfinite(value) && value >= minimum; }
  std::string show(double value) const { return fmt::format("{}", value); }
};

// One of the device spellings, exactly. CLI11's own check names them all in
// its refusal and on the help screen.
struct DeviceChoice {
  std::optional<Device> read(const std::string& text) const { return parse_device(text); }
  CLI::Validator cli_check() const {
    std::vector<std::string> spellings;
    for (const auto& d : DEVICE_SPELLINGS) spellings.emplace_back(d.spelling);
    return CLI::IsMember(spellings);
  }
  bool accepts(Device) const { return true; }
  std::string show(Device value) const {
    for (const auto& d : DEVICE_SPELLINGS)
      if (d.device == value) return std::string(d.spelling);
    return {};
  }
};

// Text taken as given once the form's `accepts` holds for it.
template <class Form>
struct CheckedText {
  std::optional<std::string> read(const std::string& text) const {
    if (!static_cast<const Form&>(*this).accepts(text)) return std::nullopt;
    return text;
  }
  std::string show(const std::string& text) const { return text; }
};

// A PostgreSQL connection string. It may hold a password: the refusal never
// repeats it.
struct ConnectionString : CheckedText<ConnectionString> {
  std::string refusal(const std::string&) const {
    return "expected a postgresql:// URL or a key=value connection string";
  }
  bool accepts(const std::string& text) const { return jobs::pg::looks_like_conninfo(text); }
};

struct ApiKey : CheckedText<ApiKey> {
  std::string refusal(const std::string&) const { return "an API key cannot be empty"; }
  bool accepts(const std::string& key) const { return !key.empty(); }
};

struct CorsOrigin : CheckedText<CorsOrigin> {
  std::string refusal(const std::string& text) const {
    return invalid("origin", text, "scheme://host[:port] (http or https) or *");
  }
  bool accepts(const std::string& origin) const { return access::is_valid_cors_origin(origin); }
};

// A repeatable option. Its environment twin holds a comma-separated list
// (items trimmed, empty ones dropped), read only when the option is not
// given; its items are then checked by Args::validate.
template <class Item>
struct ListOf {
  Item item;
};

// A flag set by its presence; its environment variable takes "true" or
// "false". `default_shown`: the help screen shows the default, and the flag
// takes an explicit value (--flag=false) on the command line.
struct Flag {
  bool default_shown = false;
};

// How an option is spelled to CLI11, its environment twin, its help, and the
// placeholder shown after it on the help screen (the variable's name unless
// given).
struct Setting {
  std::string names;
  std::string variable;
  std::string help;
  std::string placeholder_or_variable;

  Setting(std::string names_, std::string variable_, std::string help_, std::string placeholder = {})
      : names(std::move(names_)),
        variable(std::move(variable_)),
        help(std::move(help_)),
        placeholder_or_variable(placeholder.empty() ? variable : std::move(placeholder)) {}
};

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

// Every option in declaration order, which is the help screen's: how it is
// spelled, the field of Args it fills (whose initial value is its default),
// and the form its value takes.
template <class Visit>
void for_each_setting(Visit&& visit) {
  using std::filesystem::path;
  visit(Setting{"--ffmpeg", "FFMPEG",
                "The ffmpeg executable, or the directory that holds ffmpeg and ffprobe; needed for every upload "
                "(unset: both taken from PATH)"},
        &Args::ffmpeg, AsGiven<path>{});
  visit(Setting{"-d,--model-dir", "MODEL_DIR", "Directory the models are read from (nothing is written there)"},
        &Args::model_dir, AsGiven<path>{});
  visit(Setting{"--host", "HOST", "Host address to bind to"}, &Args::host, AsGiven<std::string>{});
  visit(Setting{"--port", "PORT", "Port to listen on"}, &Args::port, PortNumber{});
  visit(Setting{"--transcription-device", "TRANSCRIPTION_DEVICE",
                device_help("Execution provider for transcription inference (auto = best for platform)")},
        &Args::transcription_device, DeviceChoice{});
  visit(Setting{"--diarization-device", "DIARIZATION_DEVICE",
                device_help("Execution provider for diarization inference (auto = best for platform)")},
        &Args::diarization_device, DeviceChoice{});
  visit(Setting{"--load-transcription-model,--ltm", "LOAD_TRANSCRIPTION_MODEL",
                "Pre-load the transcription model at startup for faster first request"},
        &Args::load_transcription_model, Flag{});
  // A shorter chunk length would cut everything into pieces that are each
  // dropped or nearly so.
  visit(Setting{"--chunk-seconds", "CHUNK_SECONDS", "Length in seconds of the pieces long recordings are transcribed in"},
        &Args::chunk_seconds,
        DecimalNumber{transcriber::MIN_CHUNK_SECONDS, "chunk length",
                      fmt::format("a number of seconds, at least {}", transcriber::MIN_CHUNK_SECONDS)});
  // On unless turned off: a cut at the clock goes through a word, which is
  // then misheard on both sides of it. --chunk-at-silence=false cuts exactly.
  visit(Setting{"--chunk-at-silence{true}", "CHUNK_AT_SILENCE",
                "Cut long recordings in the quietest 100 ms before each chunk boundary "
                "(--chunk-at-silence=false: cut exactly at the chunk length)"},
        &Args::chunk_at_silence, Flag{.default_shown = true});
  visit(Setting{"--threads", "THREADS",
                "Inference threads of the transcription and diarization models (default: the processors this process may use)"},
        &Args::threads, WholeNumber<std::uint32_t>{1, MAX_THREADS});

  visit(Setting{"--max-upload-bytes", "MAX_UPLOAD_BYTES",
                "Largest request body an upload endpoint accepts, in bytes (0 = no limit)"},
        &Args::max_upload_bytes, WholeNumber<std::uint64_t>{0, MAX_BYTES});
  visit(Setting{"--header-timeout", "HEADER_TIMEOUT", "Seconds a client has to send a request's header"},
        &Args::header_timeout_seconds, WholeNumber<std::uint32_t>{1, MAX_SECONDS});
  visit(Setting{"--idle-timeout", "IDLE_TIMEOUT",
                "Seconds a request body, or an idle keep-alive connection, may send nothing"},
        &Args::idle_timeout_seconds, WholeNumber<std::uint32_t>{1, MAX_SECONDS});
  visit(Setting{"--max-connections", "MAX_CONNECTIONS", "Most connections open at once; further ones are closed at once"},
        &Args::max_connections, WholeNumber<std::uint32_t>{1, MAX_CONNECTIONS});
  visit(Setting{"--max-connections-per-ip", "MAX_CONNECTIONS_PER_IP",
                "Most connections open at once from one client address (0 = no limit)"},
        &Args::max_connections_per_ip, WholeNumber<std::uint32_t>{0, MAX_CONNECTIONS});
  visit(Setting{"--max-realtime-sessions", "MAX_REALTIME_SESSIONS",
                "Most live transcription sessions (GET /v1/realtime) open at once; further ones get 429"},
        &Args::max_realtime_sessions, WholeNumber<std::uint32_t>{1, MAX_CONNECTIONS});
  visit(Setting{"--ffmpeg-timeout", "FFMPEG_TIMEOUT",
                "Seconds an FFmpeg child may run; conversions and cuts get 0.5 s more per minute of audio"},
        &Args::ffmpeg_timeout_seconds, WholeNumber<std::uint32_t>{1, MAX_SECONDS});
  visit(Setting{"--max-temp-bytes", "MAX_TEMP_BYTES",
                "Temporary disk converted audio may take across requests, in bytes (0 = no limit; default: half "
                "the free space of TMPDIR at start)"},
        &Args::max_temp_bytes, WholeNumber<std::uint64_t>{0, MAX_BYTES});

  visit(Setting{"--api-key", "API_KEYS",
                "An API key clients must send as 'Authorization: Bearer KEY' (repeatable; env API_KEYS, "
                "comma-separated). Without keys the server is open to anyone who reaches it",
                "KEY"},
        &Args::api_keys, ListOf<ApiKey>{});
  visit(Setting{"--api-keys-file", "API_KEYS_FILE",
                "File of API keys, one per line ('#' starts a comment); re-read on SIGHUP"},
        &Args::api_keys_file, AsGiven<path>{});
  visit(Setting{"--admin-api-key", "ADMIN_API_KEYS",
                "An API key that sees every key's jobs (repeatable; env ADMIN_API_KEYS, comma-separated)", "KEY"},
        &Args::admin_api_keys, ListOf<ApiKey>{});
  visit(Setting{"--shared-jobs", "SHARED_JOBS",
                "Every API key sees every job (default: with more than one key, a key sees only its own jobs)"},
        &Args::shared_jobs, Flag{});
  visit(Setting{"--cors-origin", "CORS_ORIGINS",
                "A web origin (scheme://host[:port], or * for any) whose pages may read answers "
                "(repeatable; env CORS_ORIGINS, comma-separated)",
                "ORIGIN"},
        &Args::cors_origins, ListOf<CorsOrigin>{});
  visit(Setting{"--metrics-public", "METRICS_PUBLIC", "Serve /metrics without an API key"}, &Args::metrics_public,
        Flag{});

  visit(Setting{"--max-audio-seconds", "MAX_AUDIO_SECONDS",
                "Longest audio accepted per request, in seconds; longer uploads are refused (0 = no limit)"},
        &Args::max_audio_seconds, DecimalNumber{0.0, "number of seconds", "a decimal number of 0 or more"});

  visit(Setting{"--jobs-db", "JOBS_DB",
                "PostgreSQL database for jobs shared by several replicas "
                "(postgresql://... or key=value; default: the embedded store)",
                "URL"},
        &Args::jobs_db, ConnectionString{});
  visit(Setting{"--job-lease", "JOB_LEASE",
                "Seconds a worker holds a job without renewing; a job whose holder went away is taken over after it",
                "SECONDS"},
        &Args::job_lease_seconds, WholeNumber<std::uint32_t>{1, MAX_LEASE_SECONDS});
  visit(Setting{"--job-max-attempts", "JOB_MAX_ATTEMPTS",
                "Runs a job may start that end without progress (the server stopped during each) before it fails"},
        &Args::job_max_attempts, WholeNumber<std::uint32_t>{1, MAX_JOB_ATTEMPTS});
  visit(Setting{"--data-dir", "DATA_DIR", "Directory the jobs are kept in (created at start)"}, &Args::data_dir,
        AsGiven<path>{});
  visit(Setting{"--job-workers", "JOB_WORKERS", "Jobs run at the same time"}, &Args::job_workers,
        WholeNumber<std::uint32_t>{1, MAX_JOB_WORKERS});
  visit(Setting{"--max-queued-jobs", "MAX_QUEUED_JOBS", "Jobs that may wait to run; more are refused (0 = no limit)"},
        &Args::max_queued_jobs, WholeNumber<std::uint32_t>{0, MAX_QUEUED_JOBS});
  visit(Setting{"--max-queued-jobs-per-key", "MAX_QUEUED_JOBS_PER_KEY",
                "Jobs one API key may have waiting while keys see only their own jobs (default: half of "
                "--max-queued-jobs; 0 = no share of its own)"},
        &Args::max_queued_jobs_per_key, WholeNumber<std::uint32_t>{0, MAX_QUEUED_JOBS});
  visit(Setting{"--job-retention", "JOB_RETENTION", "Seconds a finished job is kept before it is deleted"},
        &Args::job_retention_seconds, WholeNumber<std::uint32_t>{1, MAX_RETENTION_SECONDS});
  visit(Setting{"--min-free-disk", "MIN_FREE_DISK",
                "Bytes the data directory's file system must keep free; submissions that would leave less are refused"},
        &Args::min_free_disk, WholeNumber<std::uint64_t>{0, MAX_BYTES});
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class Form>
CLI::Validator validator_of(Form form) {
  return CLI::Validator(
      [form](std::string& text) -> std::string { return form.read(text) ? std::string{} : form.refusal(text); },
      "");
}

// A flag's variable takes exactly "true" or "false"; the flag itself takes no
// value on the command line (or only those), and CLI11 checks only the
// environment value against this.
CLI::Validator true_or_false(std::string variable) {
  return CLI::Validator(
      [variable](std::string& text) -> std::string {
        if (text == "true" || text == "false") return {};
        return variable + " must be 'true' or 'false', not '" + text + "'";
      },
      "");
}

// A comma-separated list from the environment, items trimmed, empty ones dropped.
std::vector<std::string> env_list(const std::string& variable) {
  std::vector<std::string> items;
  const char* value = std::getenv(variable.c_str());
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

// Declares each setting to CLI11, writing what is given into `args`, whose
// values before parsing are the defaults the help screen shows.
class Declarations {
 public:
  Declarations(CLI::App& app, Args& args) : app_(app), args_(args) {}

  template <class Field, class Form>
  void operator()(const Setting& setting, Field Args::*field, const Form& form) {
    auto* option = app_.add_option_function<std::string>(
                           setting.names,
                           [this, field, form](const std::string& text) {
                             // Only text the check below let through arrives here.
                             if (auto value = form.read(text)) args_.*field = std::move(*value);
                           },
                           setting.help)
                       ->type_name(setting.placeholder_or_variable)
                       ->envname(setting.variable);
    if constexpr (requires { form.cli_check(); })
      option->check(form.cli_check());
    else if constexpr (requires { form.refusal(std::string{}); })
      option->check(validator_of(form));
    if constexpr (!IsOptional<Field>::value) option->default_str(form.show(args_.*field));
  }

  void operator()(const Setting& setting, bool Args::*field, const Flag& flag) {
    auto* option = app_.add_flag(setting.names, args_.*field, setting.help)
                       ->envname(setting.variable)
                       ->check(true_or_false(setting.variable));
    if (flag.default_shown)
      option->default_str(args_.*field ? "true" : "false");
    else
      option->disable_flag_override();
    once_only_.push_back(option);
  }

  // Keys are never shown as defaults: the help screen prints none.
  template <class Item>
  void operator()(const Setting& setting, std::vector<std::string> Args::*field, const ListOf<Item>& list) {
    auto* option = app_.add_option(setting.names, args_.*field, setting.help)
                       ->type_name(setting.placeholder_or_variable)
                       ->allow_extra_args(false)
                       ->check(validator_of(list.item));
    lists_.push_back(List{option, field, setting.variable});
  }

  // CLI11 counts a repeated flag without refusing it.
  void refuse_repeated_flags() const {
    for (auto* once : once_only_)
      if (once->count() > 1) throw CLI::ArgumentMismatch::AtMost(once->get_name(), 1, once->count());
  }

  void read_lists_not_given_from_environment() const {
    for (const auto& list : lists_)
      if (list.option->count() == 0) args_.*list.field = env_list(list.variable);
  }

 private:
  struct List {
    CLI::Option* option;
    std::vector<std::string> Args::*field;
    std::string variable;
  };

  CLI::App& app_;
  Args& args_;
  std::vector<CLI::Option*> once_only_;
  std::vector<List> lists_;
};

// Finds the first value of `args` its form would not have read.
class Check {
 public:
  explicit Check(const Args& args) : args_(args) {}

  template <class Field, class Form>
  void operator()(const Setting& setting, Field Args::*field, const Form& form) {
    const Field& value = args_.*field;
    if constexpr (IsOptional<Field>::value) {
      if (value) check(setting, *value, form);
    } else {
      check(setting, value, form);
    }
  }

  void operator()(const Setting&, bool Args::*, const Flag&) {}

  template <class Item>
  void operator()(const Setting& setting, std::vector<std::string> Args::*field, const ListOf<Item>& list) {
    for (const auto& item : args_.*field) check(setting, item, list.item);
  }

  const std::optional<std::string>& fault() const { return fault_; }

 private:
  template <class Value, class Form>
  void check(const Setting& setting, const Value& value, const Form& form) {
    if constexpr (requires { form.refusal(std::string{}); }) {
      if (!fault_ && !form.accepts(value)) fault_ = setting.variable + ": " + form.refusal(form.show(value));
    }
  }

  const Args& args_;
  std::optional<std::string> fault_;
};

// Levenshtein distance, for suggesting the option a mistyped one was meant as.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Every long option's spelling, as typed ("--port"), with --help and --version.
std::vector<std::string> long_option_names() {
  std::vector<std::string> names{"--help", "--version"};
  for_each_setting([&](const Setting& setting, auto, const auto&) {
    std::string_view rest = setting.names;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto name = rest.substr(0, comma);
      name = name.substr(0, name.find('{'));  // a flag's default value
      if (name.starts_with("--")) names.emplace_back(name);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  });
  return names;
}

// "Did you mean --port?" for each unexpected argument that looks like an
// option close to a real one: within a third of its length in edits (at
// least one), the closest first.
std::string suggestions_for(const std::vector<std::string>& unexpected) {
  const auto names = long_option_names();
  std::string text;
  for (const auto& given : unexpected) {
    if (!given.starts_with("-")) continue;
    std::string_view typed = given;
    typed = typed.substr(0, typed.find('='));
    if (!typed.starts_with("--")) continue;
    const std::string* best = nullptr;
    std::size_t best_distance = std::max<std::size_t>(1, typed.size() / 3) + 1;
    for (const auto& name : names) {
      const auto distance = edit_distance(typed, name);
      if (distance < best_distance) {
        best = &name;
        best_distance = distance;
      }
    }
    if (best) text += fmt::format("{}: did you mean {}?\n", typed, *best);
  }
  return text;
}

}  // namespace

Result<void, std::string> Args::validate() const {
  Check check(*this);
  for_each_setting(check);
  if (check.fault()) return fail(*check.fault());
  return {};
}

std::vector<std::string> environment_variables() {
  std::vector<std::string> variables;
  for_each_setting([&](const Setting& setting, auto, const auto&) { variables.push_back(setting.variable); });
  return variables;
}

Result<Args, Exit> try_parse(const std::vector<std::string>& arguments) {
  CLI::App app{"Orvella API Server", "orvella"};
  Args args;
  Declarations declarations(app, args);
  for_each_setting(declarations);
  app.set_version_flag(
      "--version",
      [] {
        auto text = version_text();
        if (text.ends_with('\n')) text.pop_back();  // CLI11 ends the line itself
        return text;
      },
      "Print the version, the commit and the ONNX Runtime version, then exit");

  // CLI11 parses from the back of the vector.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
    declarations.refuse_repeated_flags();
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(error, out, err);
    if (status != 0) status = USAGE_ERROR_STATUS;
    std::string err_text = err.str();
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
      // Before "Run with --help ...", which CLI11 puts last.
      const auto hint = suggestions_for(app.remaining());
      const auto last_line = err_text.rfind("Run with --help");
      err_text.insert(last_line == std::string::npos ? err_text.size() : last_line, hint);
    }
    return fail(Exit{status, out.str(), std::move(err_text)});
  }
  declarations.read_lists_not_given_from_environment();
  if (auto valid = args.validate(); !valid)
    return fail(Exit{USAGE_ERROR_STATUS, "", valid.error() + "\nRun with --help for more information.\n"});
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
