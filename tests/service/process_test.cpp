/*
 * Tests for run_process, which starts a program by path with an argument vector and returns its
 * captured standard output and error and its wait status, or an error_code when it cannot start or
 * breaks a limit. ProcessLimits bounds output size, the kept tail of standard error and running
 * time, and holds a watch callback that can stop the child. The last test covers to_utf8_lossy.
 */
#include "src/engines/audio/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

#include <gtest/gtest.h>

#include "src/engines/audio/lossy_utf8.h"
#include "tests/common/wav_bytes.h"

namespace orvella::audio {
namespace {

// printf repeats the format "%s|" once for each remaining argument. So the output shows every
// argument unchanged, with no shell expansion of $HOME, quotes or *, and the empty argument gives
// "||".
TEST(RunProcess, ArgumentsReachTheChildVerbatim) {
  std::vector<std::string> args{"%s|", "two words", "$HOME", "'quoted'", "", "a\"b", "*"};
  auto done = run_process("/usr/bin/printf", args);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->succeeded());
  EXPECT_EQ(done->standard_output, "two words|$HOME|'quoted'||a\"b|*|");
}

TEST(RunProcess, DrainsLargeOutputOnBothPipes) {
  // Megabytes on standard error first: a reader of standard output alone would deadlock.
  auto done = run_process("/bin/sh", {"-c", "head -c 6000000 /dev/zero >&2; head -c 3000000 /dev/zero; "
                                            "head -c 2000000 /dev/zero >&2"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->succeeded());
  // That is 6,000,000 bytes before the burst on standard output plus 2,000,000 after it.
  EXPECT_EQ(done->standard_error.size(), 8000000u);
  EXPECT_EQ(done->standard_output.size(), 3000000u);
}

TEST(RunProcess, StandardInputIsEmpty) {
  // cat copies its input until end of file, so empty output and success show the child's input is
  // empty at once.
  auto done = run_process("/bin/cat", {});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->succeeded());
  EXPECT_EQ(done->standard_output, "");
}

TEST(RunProcess, ExitStatusAndSignals) {
  auto failed = run_process("/bin/sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->succeeded());
  EXPECT_EQ(WEXITSTATUS(failed->wait_status), 3);
  EXPECT_EQ(failed->standard_error, "oops\n");

  // The shell kills itself, so the status reports a signal rather than an exit code.
  auto killed = run_process("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->succeeded());
  EXPECT_TRUE(WIFSIGNALED(killed->wait_status));
}

// SIGPIPE is ignored in this process only around the call, and then the old handler is put back.
// grep prints the child's own SigIgn line, which must not have the SIGPIPE bit set.
TEST(RunProcess, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  auto done = run_process("/bin/grep", {"SigIgn", "/proc/self/status"});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->standard_output.starts_with("SigIgn:\t")) << done->standard_output;
  // substr(8) skips "SigIgn:" and its tab, and the rest is a hexadecimal mask in which bit n-1
  // stands for signal n.
  const auto ignored = std::stoull(done->standard_output.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << done->standard_output;
}

// A path that does not exist and a file without the execute bit (mode 0644, even with a #! line)
// both fail to start, and each gives an errno-style error.
TEST(RunProcess, StartFailuresAreErrors) {
  auto missing = run_process("/nonexistent/orvella/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  testing::ScratchDir dir;
  testing::write_file(dir / "data", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
  ::chmod((dir / "data").c_str(), 0644);
  auto not_executable = run_process(dir / "data", {});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);
}

TEST(RunProcess, KeepsOnlyTheTailOfStandardError) {
  // 20 MB of noise ahead of the last line; the tail keeps at least the bound and at most twice it.
  ProcessLimits limits;
  limits.error_tail_bytes = 4096;
  auto done = run_process("/bin/sh", {"-c", "head -c 20000000 /dev/zero | tr '\\0' e >&2; echo >&2; echo last >&2"},
                          {}, limits);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->succeeded());
  EXPECT_GE(done->standard_error.size(), 4096u);
  EXPECT_LE(done->standard_error.size(), 2 * 4096u);
  EXPECT_TRUE(done->standard_error.ends_with("e\nlast\n"));
  // 20,000,000 'e' bytes, one newline and "last\n" make 20,000,006 bytes, and the kept and dropped
  // bytes must add up to that.
  EXPECT_EQ(done->error_bytes_dropped + done->standard_error.size(), 20000006u);
}

// Each script would sleep 30 s, so an answer within 5 s shows the child was killed. The three
// triggers are more than 1000 bytes of output, a 300 ms timeout, and a watch that returns an
// error, which becomes the returned error. exec makes sleep take over the shell's process.
TEST(RunProcess, LimitsKillTheChild) {
  struct Case {
    const char* name;
    std::string script;
    ProcessLimits limits;
    std::errc expected;
  };
  ProcessLimits output;
  output.output_bytes = 1000;
  ProcessLimits timeout;
  timeout.timeout = std::chrono::milliseconds(300);
  ProcessLimits watched;
  watched.watch = [] { return std::make_error_code(std::errc::no_space_on_device); };
  Case cases[] = {
      {"output over its bound", "head -c 5000 /dev/zero; exec sleep 30", output, std::errc::file_too_large},
      {"past its time", "exec sleep 30", timeout, std::errc::timed_out},
      {"refused by its watch", "exec sleep 30", watched, std::errc::no_space_on_device},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto done = run_process("/bin/sh", {"-c", c.script}, {}, c.limits);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
  }
}

// A watch that returns an empty error_code lets the child run on. At least two calls show it is
// checked repeatedly during the half second, not only once.
TEST(RunProcess, WithinItsTimeTheChildFinishes) {
  ProcessLimits limits;
  limits.timeout = std::chrono::seconds(20);
  int checks = 0;
  limits.watch = [&checks] {
    ++checks;
    return std::error_code();
  };
  auto done = run_process("/bin/sh", {"-c", "sleep 0.5; echo done"}, {}, limits);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->standard_output, "done\n");
  EXPECT_GE(checks, 2);
}

// Each maximal invalid subpart becomes one U+FFFD. A truncated sequence such as E2 82 gives one
// replacement. C0 can never start a sequence, and ED A0 and F4 90 are cut at their second byte, so
// each of their bytes gives a replacement of its own. A NUL byte is kept.
TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + R + "z"},
      {"\xE2\x82", R},                       // cut short: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xC0\xAF", R + R},                   // overlong
      {"\xED\xA0\x80", R + R + R},           // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},   // above U+10FFFF
      {"\xF0\x9F\x98", R},
      {"\x80\x80", R + R},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvella::audio
