#include "common/ort_runtime.h"

#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/log.h"

namespace orvella::ort {
namespace {

using GetApiBaseFunction = const OrtApiBase* (*)();

struct ParsedVersion {
  int major = 0;
  int minor = 0;
};

// Reads "MAJOR.MINOR" from the front of a version string such as "1.23.2" or
// "1.24.0-dev"; whatever follows the minor number is ignored.
std::optional<ParsedVersion> parse_version(std::string_view text) {
  ParsedVersion version;
  const char* end = text.data() + text.size();
  auto [after_major, major_error] = std::from_chars(text.data(), end, version.major);
  if (major_error != std::errc{} || after_major == end || *after_major != '.') return std::nullopt;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, version.minor);
  if (minor_error != std::errc{}) return std::nullopt;
  return version;
}

// The file the loader actually opened, when it can tell; otherwise the name
// that was given to it.
std::string opened_file(void* symbol, const std::string& requested) {
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname && *info.dli_fname) return info.dli_fname;
  return requested;
}

// Set once, by the one load.
std::string& version_found() {
  static std::string version;
  return version;
}

Result<void, std::string> load_runtime() {
  disable_telemetry_for_process();
  const char* override_path = std::getenv(DYLIB_PATH_VARIABLE);
  const std::string library = (override_path && *override_path) ? override_path : DEFAULT_LIBRARY_NAME;

  // The handle is deliberately never closed: sessions and the environment
  // live until the process ends, and so must the code behind them.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    log::error(log::ORT_TARGET, "Could not open `{}`: {}", library, reason ? reason : "unknown reason");
    return fail(std::string(LOAD_FAILED));
  }

  auto get_api_base = reinterpret_cast<GetApiBaseFunction>(dlsym(handle, "OrtGetApiBase"));
  if (!get_api_base) return fail(std::string(ENTRY_POINT_MISSING));
  const OrtApiBase* base = get_api_base();
  if (!base) return fail(std::string(API_UNAVAILABLE));

  const std::string file = opened_file(reinterpret_cast<void*>(get_api_base), library);
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  VersionCheck check = check_version(version ? version : "", file);
  if (!check.accepted) return fail(std::move(*check.message));
  version_found() = version;
  if (check.message) log::info(log::ORT_TARGET, "{}", *check.message);

  const OrtApi* api = base->GetApi ? base->GetApi(API_VERSION) : nullptr;
  if (!api) return fail(std::string(API_UNAVAILABLE));
  Ort::InitApi(api);
  return {};
}

// The runtime's own diagnostics join the process log under the runtime's target.
void forward_runtime_log(void*, OrtLoggingLevel severity, const char*, const char*, const char*,
                         const char* message) {
  log::Level level = log::Level::Error;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE: level = log::Level::Debug; break;
    case ORT_LOGGING_LEVEL_INFO: level = log::Level::Info; break;
    case ORT_LOGGING_LEVEL_WARNING: level = log::Level::Warn; break;
    case ORT_LOGGING_LEVEL_ERROR:
    case ORT_LOGGING_LEVEL_FATAL: level = log::Level::Error; break;
  }
  log::write(level, log::ORT_TARGET, "{}", message ? message : "");
}

// The most detailed runtime severity the process logger would show, so the
// runtime does not compose messages that are filtered out anyway.
OrtLoggingLevel runtime_log_level() {
  if (log::enabled(log::Level::Debug, log::ORT_TARGET)) return ORT_LOGGING_LEVEL_VERBOSE;
  if (log::enabled(log::Level::Info, log::ORT_TARGET)) return ORT_LOGGING_LEVEL_INFO;
  if (log::enabled(log::Level::Warn, log::ORT_TARGET)) return ORT_LOGGING_LEVEL_WARNING;
  if (log::enabled(log::Level::Error, log::ORT_TARGET)) return ORT_LOGGING_LEVEL_ERROR;
  return ORT_LOGGING_LEVEL_FATAL;
}

}  // namespace

const std::string& loaded_version() { return version_found(); }

void disable_telemetry_for_process() {
  const char* current = std::getenv(DISABLE_TELEMETRY_VARIABLE);
  if (current && std::string_view(current) == "1") return;
  setenv(DISABLE_TELEMETRY_VARIABLE, "1", /*overwrite=*/1);
}

VersionCheck check_version(std::string_view found, std::string_view library) {
  auto version = parse_version(found);
  const bool older = !version || version->major < REQUIRED_MAJOR ||
                     (version->major == REQUIRED_MAJOR && version->minor < REQUIRED_MINOR);
  if (older) {
    return {false, fmt::format("ONNX Runtime at `{}` is version {}, but version {}.{} or later is required",
                               library, found.empty() ? "(unknown)" : found, REQUIRED_MAJOR, REQUIRED_MINOR)};
  }
  if (version->major == REQUIRED_MAJOR && version->minor == REQUIRED_MINOR) return {true, std::nullopt};
  return {true, fmt::format("ONNX Runtime at `{}` is version {}, newer than version {}.{} that Orvella targets; "
                            "using its API version {}",
                            library, found, REQUIRED_MAJOR, REQUIRED_MINOR, API_VERSION)};
}

Result<void, std::string> ensure_loaded() {
  // A function-local static is initialised exactly once even when several
  // threads arrive together; the others wait and then see the same outcome.
  static const Result<void, std::string> outcome = load_runtime();
  return outcome;
}

Ort::Env& env() {
  // Never destroyed: sessions owned by other static or long-lived objects may
  // still be released during process exit, after a static Env would be gone.
  static Ort::Env* const environment = [] {
    auto* created = new Ort::Env(runtime_log_level(), "orvella", &forward_runtime_log, nullptr);
    created->DisableTelemetryEvents();
    return created;
  }();
  return *environment;
}

}  // namespace orvella::ort

// ONNX Runtime, which is not built with the sanitizers, keeps a few bytes from
// environment creation that it never frees. In sanitizer builds, keep the leak
// checker from reporting (and failing the process for) what is not ours.
#if defined(__SANITIZE_ADDRESS__)
#define ORVELLA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVELLA_LEAK_CHECKED 1
#endif
#endif
#if defined(ORVELLA_LEAK_CHECKED)
// Weak, so that a program with suppressions of its own keeps them.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif
