/*
 * Tests the session layer: provider names, the default thread settings, and create_session with
 * the CPU and CoreML providers. A tiny add-one model from the test support checks that a created
 * session really runs. Log output is captured from standard output to check which runtime messages
 * are logged at ERROR. Failure tests separate a missing-file message, produced before the runtime
 * is involved, from a runtime failure that carries the runtime's own text and the path.
 */
#include "asr/session.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/runtime_model.h"

namespace orvella::asr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Log lines written while `action` runs (the logger writes to standard output).
template <class Action>
std::string logged_while(Action&& action) {
  // The filter keeps info from this program but only errors from the "ort" target, so any runtime
  // line in the captured text is an error.
  log::init(*log::Filter::parse("info,ort=error"), false);
  ::testing::internal::CaptureStdout();
  action();
  return ::testing::internal::GetCapturedStdout();
}

TEST(RecognizerSession, ProviderNames) {
  EXPECT_EQ(provider_name(ExecutionProvider::Cpu), "Cpu");
  EXPECT_EQ(provider_name(ExecutionProvider::CoreML), "CoreML");
}

TEST(RecognizerSession, DefaultSettings) {
  SessionSettings settings;
  EXPECT_EQ(settings.intra_op_threads, 4u);
  EXPECT_EQ(settings.inter_op_threads, 1u);
  EXPECT_EQ(settings.provider, ExecutionProvider::Cpu);
}

TEST(RecognizerSession, CpuSessionRunsQuietly) {
  std::string log;
  std::optional<Result<Ort::Session, std::string>> session;
  log = logged_while([&] { session.emplace(create_session(test::add_one_model(), {2, 1, ExecutionProvider::Cpu})); });
  ASSERT_TRUE(*session) << session->error();
  EXPECT_EQ(test::run_add_one(session->value(), {1.0f, 2.0f, 3.0f}), (std::vector<float>{2.0f, 3.0f, 4.0f}));
  // No "ERROR" may appear, so creating a CPU session must not trigger any runtime error log.
  EXPECT_THAT(log, Not(HasSubstr("ERROR")));
}

// Without CoreML in the runtime the registration fails: that is logged at
// ERROR under the runtime's target and the session runs on the CPU.
TEST(RecognizerSession, CoreMLThatDoesNotRegisterFallsBackToCpu) {
  std::optional<Result<Ort::Session, std::string>> session;
  std::string log =
      logged_while([&] { session.emplace(create_session(test::add_one_model(), {4, 1, ExecutionProvider::CoreML})); });
  ASSERT_TRUE(*session) << session->error();
  EXPECT_EQ(test::run_add_one(session->value(), {-1.0f}), (std::vector<float>{0.0f}));
#if !defined(__APPLE__)
  EXPECT_THAT(log, HasSubstr("ERROR ort: Failed to register execution provider CoreML: "));
  // The fallback to CPU must not itself log a registration failure for the CPU provider.
  EXPECT_THAT(log, Not(HasSubstr("provider CPU")));
#endif
}

TEST(RecognizerSession, MissingFileIsReportedBeforeTheRuntimeSeesIt) {
  const std::filesystem::path missing = std::filesystem::path(ORVELLA_TEST_DATA) / "runtime" / "no-such-model.onnx";
  for (ExecutionProvider provider : {ExecutionProvider::Cpu, ExecutionProvider::CoreML}) {
    auto session = create_session(missing, {1, 1, provider});
    ASSERT_FALSE(session);
    // Both providers give this exact text, so the existence check runs before any
    // provider-specific setup.
    EXPECT_EQ(session.error(), "File at `" + missing.string() + "` does not exist");
  }
}

TEST(RecognizerSession, RuntimeFailureCarriesTheRuntimeMessage) {
  // The process id in the name keeps concurrent test processes from sharing the file.
  const auto not_a_model = std::filesystem::temp_directory_path() /
                           ("orvella-not-a-model-" + std::to_string(::getpid()) + ".onnx");
  std::ofstream(not_a_model) << "this is not a protobuf";
  auto session = create_session(not_a_model, {});
  // The file is removed before the assertions, so a failing assertion cannot leave it behind.
  std::filesystem::remove(not_a_model);
  ASSERT_FALSE(session);
  EXPECT_THAT(session.error(), HasSubstr(not_a_model.string()));
  EXPECT_THAT(session.error(), Not(HasSubstr("does not exist")));
}

}  // namespace
}  // namespace orvella::asr
