#include "common/ort_runtime.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/runtime_model.h"

namespace orvella::ort {
namespace {

TEST(RuntimeVersion, OlderIsRefusedNewerIsNoted) {
  const std::string library = "/opt/ort/libonnxruntime.so";
  const std::string refused_1_16 =
      "ONNX Runtime at `/opt/ort/libonnxruntime.so` is version 1.16.3, but version 1.23 or later is required";
  const std::string noted_1_29 =
      "ONNX Runtime at `/opt/ort/libonnxruntime.so` is version 1.29.0, newer than version 1.23 that Orvella "
      "targets; using its API version 23";
  struct Case {
    std::string found;
    bool accepted;
    std::optional<std::string> message;  // checked exactly when given
    bool has_message;
  };
  const Case cases[] = {
      {"1.23.0", true, std::nullopt, false},
      {"1.23.7", true, std::nullopt, false},
      {"1.16.3", false, refused_1_16, true},
      {"1.22.9", false, std::nullopt, true},
      {"0.99.0", false, std::nullopt, true},
      {"1.29.0", true, noted_1_29, true},
      {"1.24.0-dev", true, std::nullopt, true},
      {"2.0.0", true, std::nullopt, true},
      {"", false, std::nullopt, true},
      {"one.two", false, std::nullopt, true},
      {"1", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.found);
    VersionCheck check = check_version(c.found, library);
    EXPECT_EQ(check.accepted, c.accepted);
    EXPECT_EQ(check.message.has_value(), c.has_message);
    if (c.message) {
      EXPECT_EQ(check.message, c.message);
    }
    if (!c.accepted) {
      ASSERT_TRUE(check.message);
      EXPECT_NE(check.message->find(library), std::string::npos);
      EXPECT_NE(check.message->find("1.23"), std::string::npos);
    }
  }
}

// The installed runtime, found by the system loader, in this process.
TEST(RuntimeLoading, RacingThreadsShareOneLoadAndOneEnvironment) {
  if (std::getenv(DYLIB_PATH_VARIABLE)) GTEST_SKIP() << "ORT_DYLIB_PATH is set in the environment";
  constexpr int kThreads = 8;
  std::vector<std::string> outcomes(kThreads);
  std::vector<Ort::Env*> environments(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto loaded = ensure_loaded();
      outcomes[i] = loaded ? "loaded" : loaded.error();
      if (loaded) environments[i] = &env();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outcomes[i], "loaded");
    EXPECT_EQ(environments[i], environments[0]);
  }
  ASSERT_NE(environments[0], nullptr);

  Ort::Session session(env(), test::add_one_model().c_str(), Ort::SessionOptions{});
  EXPECT_EQ(test::run_add_one(session, {0.5f, -1.0f}), (std::vector<float>{1.5f, 0.0f}));
}

// Each way of opening the runtime needs a process of its own, since the
// outcome of the first attempt is kept for the life of the process. These
// tests re-execute this binary for the one test ("threadsafe" death tests).
class RuntimeInChildProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The exact text, as a regular expression.
std::string literally(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

void report(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::fflush(stderr);
}

// Runs in the child: opens the runtime from `library` twice, reports both
// outcomes on standard error, and exits 0 when it loaded, 1 when it did not.
[[noreturn]] void open_twice_and_exit(const char* library) {
  setenv(DYLIB_PATH_VARIABLE, library, 1);
  auto first = ensure_loaded();
  auto second = ensure_loaded();
  std::string first_text = first ? "loaded" : first.error();
  std::string second_text = second ? "loaded" : second.error();
  report("outcome", first_text);
  report("second call", first_text == second_text ? "same" : second_text);
  std::_Exit(first ? 0 : 1);
}

TEST_F(RuntimeInChildProcess, MissingLibraryFileIsFatal) {
  EXPECT_EXIT(open_twice_and_exit("/nonexistent/dir/libonnxruntime.so"), ::testing::ExitedWithCode(1),
              literally("outcome: Failed to load ONNX Runtime dylib\nsecond call: same\n"));
}

TEST_F(RuntimeInChildProcess, LibraryWithoutEntryPointIsFatal) {
  EXPECT_EXIT(open_twice_and_exit(STAND_IN_WITHOUT_ENTRY_POINT), ::testing::ExitedWithCode(1),
              literally("outcome: `OrtGetApiBase` must be present in ONNX Runtime dylib\nsecond call: same\n"));
}

TEST_F(RuntimeInChildProcess, OldRuntimeIsRefusedNamingPathAndBothVersions) {
  EXPECT_EXIT(
      {
        setenv("STAND_IN_ORT_VERSION", "1.16.3", 1);
        open_twice_and_exit(STAND_IN_ORT);
      },
      ::testing::ExitedWithCode(1),
      literally(std::string("outcome: ONNX Runtime at `") + STAND_IN_ORT +
                "` is version 1.16.3, but version 1.23 or later is required\nsecond call: same\n"));
}

TEST_F(RuntimeInChildProcess, RuntimeWithoutApiTableIsFatal) {
  EXPECT_EXIT(
      {
        setenv("STAND_IN_ORT_VERSION", "1.23.0", 1);
        unsetenv("STAND_IN_ORT_FORWARD");
        open_twice_and_exit(STAND_IN_ORT);
      },
      ::testing::ExitedWithCode(1), literally("outcome: Failed to initialize ORT API\nsecond call: same\n"));
}

// A newer runtime is used, with a note in the log. The stand-in hands out the
// installed runtime's API table, so a model really runs through it.
TEST_F(RuntimeInChildProcess, NewerRuntimeIsAcceptedWithANote) {
  EXPECT_EXIT(
      {
        setenv("STAND_IN_ORT_VERSION", "1.99.0", 1);
        setenv("STAND_IN_ORT_FORWARD", "1", 1);
        setenv(DYLIB_PATH_VARIABLE, STAND_IN_ORT, 1);
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the log goes where the parent looks
        log::init(*log::Filter::parse("warn,ort=info"), false);
        auto loaded = ensure_loaded();
        if (!loaded) {
          report("outcome", loaded.error());
          std::_Exit(1);
        }
        Ort::Session session(env(), test::add_one_model().c_str(), Ort::SessionOptions{});
        auto y = test::run_add_one(session, {41.0f});
        report("add one to 41", std::to_string(static_cast<int>(y.at(0))));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      " INFO ort: " +
          literally(std::string("ONNX Runtime at `") + STAND_IN_ORT +
                    "` is version 1.99.0, newer than version 1.23 that Orvella targets; using its API version 23\n") +
          "(.*\n)*add one to 41: 42\n");
}

}  // namespace
}  // namespace orvella::ort
