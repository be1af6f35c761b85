#pragma once
// Running an external program to completion and capturing what it writes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace orvella::audio {

struct CompletedProcess {
  int wait_status = 0;          // as reported by waitpid
  std::string standard_output;  // every byte the child wrote, in order
  // The last ProcessLimits::error_tail_bytes (or more) of what the child
  // wrote, in order; error_bytes_dropped counts what went before them.
  std::string standard_error;
  std::size_t error_bytes_dropped = 0;

  // True when the child exited normally with status 0. Death by a signal is
  // not success.
  bool succeeded() const;
};

// What one child may cost. A child's output is never trusted to be small:
// standard error is drained to the end but only its tail is kept (its last
// lines are the informative ones), and standard output past its bound ends
// the child.
struct ProcessLimits {
  static constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

  std::size_t output_bytes = UNLIMITED;      // more: killed, fails with file_too_large
  std::size_t error_tail_bytes = UNLIMITED;  // at least this much of the end of standard error is kept
  std::optional<std::chrono::steady_clock::duration> timeout;  // past it: killed, fails with timed_out
  // Asked about every WATCH_INTERVAL while the child runs; an error kills
  // the child and the call fails with it.
  std::function<std::error_code()> watch;
};

inline constexpr std::chrono::milliseconds WATCH_INTERVAL{100};

// Runs `program` (a path; no search of PATH, no shell) with `args` as its
// arguments after argv[0], in the current environment and working directory,
// with standard input empty and signal dispositions and mask at their
// defaults. The child holds none of the server's descriptors (listening
// socket, connections, files) and leads a process group of its own, which
// every kill below reaches; it is killed when the server dies, however that
// happens, so no child outlives the server or keeps its port. Both output pipes are drained concurrently until the child closes
// them, then the child is waited for, without a time limit. Fails only when
// the child cannot be started (for example ENOENT, EACCES) or its output
// cannot be read; an unsuccessful exit is reported in the result.
//
// A stop requested on `stop` (from any thread) kills the child at once; it
// is still reaped before the call returns, which then fails with
// operation_canceled. A stop requested before the call starts nothing.
// `limits` bound the child as described there; a killed child is always
// reaped before the call returns.
Result<CompletedProcess, std::error_code> run_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::stop_token stop = {}, const ProcessLimits& limits = {});

}  // namespace orvella::audio
