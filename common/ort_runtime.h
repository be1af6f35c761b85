#pragma once
// ONNX Runtime is not linked into Orvella: the shared library is opened at run
// time, once per process, the first time a session is needed. After a
// successful ensure_loaded() the official C++ wrapper (Ort::...) is usable.
//
// Where the library comes from: the file named by ORT_DYLIB_PATH when that
// variable is set, otherwise the system loader's search for the platform's
// library name. The runtime must provide API version 23 and report version
// 1.23 or later; a newer runtime is accepted with an INFO note under the
// target log::ORT_TARGET.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"

namespace orvella::ort {

inline constexpr const char* DYLIB_PATH_VARIABLE = "ORT_DYLIB_PATH";
#if defined(__APPLE__)
inline constexpr const char* DEFAULT_LIBRARY_NAME = "libonnxruntime.dylib";
#else
inline constexpr const char* DEFAULT_LIBRARY_NAME = "libonnxruntime.so";
#endif

// The C API version requested from the runtime, and the oldest runtime release
// that provides it.
inline constexpr std::uint32_t API_VERSION = 23;
inline constexpr int REQUIRED_MAJOR = 1;
inline constexpr int REQUIRED_MINOR = 23;

// The three ways the runtime can be unusable that are not about its version.
inline constexpr std::string_view LOAD_FAILED = "Failed to load ONNX Runtime dylib";
inline constexpr std::string_view ENTRY_POINT_MISSING = "`OrtGetApiBase` must be present in ONNX Runtime dylib";
inline constexpr std::string_view API_UNAVAILABLE = "Failed to initialize ORT API";

// The runtime build Orvella installs carries an event-upload client: unless it
// is told otherwise it looks up a collection host and keeps session files in
// TMPDIR. Audio and everything about it stay on this machine, so telemetry is
// always off, whatever the user's environment says.
inline constexpr const char* DISABLE_TELEMETRY_VARIABLE = "ORT_DISABLE_TELEMETRY";

// Sets DISABLE_TELEMETRY_VARIABLE to "1" in this process's environment, which
// the runtime reads when it is loaded. Changing the environment races with
// other threads reading it (child processes are started with it), so programs
// call this first thing in main(); ensure_loaded() calls it again for library
// users, where it does nothing once the value is set.
void disable_telemetry_for_process();

// Opens the runtime on the first call; every later call (from any thread)
// returns the outcome of that first attempt, so a failure is reported the same
// way each time. Error: the text to show the user.
Result<void, std::string> ensure_loaded();

// The version string the loaded runtime reports, e.g. "1.29.0". Call only
// after ensure_loaded() succeeded.
const std::string& loaded_version();

// The process's one default environment, created on first use, with its
// telemetry events disabled. Its log messages go to the process logger under
// log::ORT_TARGET.
// Call only after ensure_loaded() succeeded.
Ort::Env& env();

// Outcome of comparing the runtime's version string with the required one.
struct VersionCheck {
  bool accepted = false;
  // The refusal (when not accepted) or the note about a newer runtime.
  std::optional<std::string> message;
};
// `library` is the file (or name) the runtime was opened from, for the messages.
VersionCheck check_version(std::string_view found, std::string_view library);

}  // namespace orvella::ort
