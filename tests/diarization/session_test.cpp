#include "diarization/session.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/runtime_model.h"

namespace orvella::diarization {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Opened {
  Result<Ort::Session, std::string> session;
  std::string console;  // what was written to standard error
};

Opened open_capturing_console(const std::filesystem::path& model, DiarizationProvider provider) {
  ::testing::internal::CaptureStderr();
  auto session = open_model_session(model, provider);
  return {std::move(session), ::testing::internal::GetCapturedStderr()};
}

TEST(DiarizationSession, ProviderDisplayNames) {
  EXPECT_EQ(to_string(DiarizationProvider::Cpu), "cpu");
  EXPECT_EQ(to_string(DiarizationProvider::CoreML), "coreml");
  EXPECT_EQ(to_string(DiarizationProvider::Cuda), "cuda");
  EXPECT_EQ(to_string(DiarizationProvider::DirectML), "directml");
}

// CPU, and the providers that are not built in, give a working CPU session;
// what differs is the console.
TEST(DiarizationSession, ConsoleLinesAndFallbacksPerProvider) {
  struct Case {
    DiarizationProvider provider;
    std::string console;
  };
  const Case cases[] = {
      {DiarizationProvider::Cpu, "[INFO] brenvik: Using CPU execution provider\n"},
      {DiarizationProvider::Cuda,
       "[WARN] brenvik: cuda requested but unavailable: CUDA feature not compiled in. Falling back to CPU.\n"
       "[INFO] brenvik: Using CPU execution provider\n"},
      {DiarizationProvider::DirectML,
       "[WARN] brenvik: directml requested but unavailable: DirectML feature not compiled in. Falling back to CPU.\n"
       "[INFO] brenvik: Using CPU execution provider\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.provider));
    Opened opened = open_capturing_console(test::add_one_model(), c.provider);
    ASSERT_TRUE(opened.session) << opened.session.error();
    EXPECT_EQ(test::run_add_one(opened.session.value(), {1.0f, 2.0f}), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(opened.console, c.console);
  }
}

// Where the runtime has no CoreML (anything but Apple), registration fails with
// one warning carrying the runtime's message, and no "Using CPU" line follows.
TEST(DiarizationSession, CoreMLThatDoesNotRegisterWarnsOnce) {
  Opened opened = open_capturing_console(test::add_one_model(), DiarizationProvider::CoreML);
  ASSERT_TRUE(opened.session) << opened.session.error();
  EXPECT_EQ(test::run_add_one(opened.session.value(), {0.0f}), (std::vector<float>{1.0f}));
#if defined(__APPLE__)
  GTEST_SKIP() << "CoreML registers on Apple systems";
#else
  EXPECT_THAT(opened.console,
              MatchesRegex("\\[WARN\\] brenvik: Failed to register CoreML: .+\\. Falling back to CPU\\.\n"));
#endif
}

TEST(DiarizationSession, MissingFileIsReportedBeforeTheRuntimeSeesIt) {
  const std::filesystem::path missing = std::filesystem::path(ORVELLA_TEST_DATA) / "runtime" / "missing.onnx";
  Opened opened = open_capturing_console(missing, DiarizationProvider::Cuda);
  ASSERT_FALSE(opened.session);
  EXPECT_EQ(opened.session.error(), "File at `" + missing.string() + "` does not exist");
  // The provider has been chosen (and reported) before the file is looked at.
  EXPECT_THAT(opened.console, HasSubstr("[INFO] brenvik: Using CPU execution provider\n"));
}

TEST(DiarizationSession, RuntimeFailureCarriesTheRuntimeMessage) {
  const auto not_a_model = std::filesystem::temp_directory_path() /
                           ("orvella-not-a-model-" + std::to_string(::getpid()) + ".onnx");
  std::ofstream(not_a_model) << "this is not a protobuf";
  Opened opened = open_capturing_console(not_a_model, DiarizationProvider::Cpu);
  std::filesystem::remove(not_a_model);
  ASSERT_FALSE(opened.session);
  EXPECT_THAT(opened.session.error(), HasSubstr(not_a_model.string()));
}

}  // namespace
}  // namespace orvella::diarization
