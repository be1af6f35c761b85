#pragma once
// Running an external program to completion and capturing what it writes.

#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace orvella::audio {

struct CompletedProcess {
  int wait_status = 0;          // as reported by waitpid
  std::string standard_output;  // every byte the child wrote, in order
  std::string standard_error;

  // True when the child exited normally with status 0. Death by a signal is
  // not success.
  bool succeeded() const;
};

// Runs `program` (a path; no search of PATH, no shell) with `args` as its
// arguments after argv[0], in the current environment and working directory,
// with standard input empty and signal dispositions and mask at their
// defaults. Both output pipes are drained concurrently until the child closes
// them, then the child is waited for, without a time limit. Fails only when
// the child cannot be started (for example ENOENT, EACCES) or its output
// cannot be read; an unsuccessful exit is reported in the result.
//
// A stop requested on `stop` (from any thread) kills the child at once; it
// is still reaped before the call returns, which then fails with
// operation_canceled. A stop requested before the call starts nothing.
Result<CompletedProcess, std::error_code> run_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::stop_token stop = {});

}  // namespace orvella::audio
