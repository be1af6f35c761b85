// A job whose recording ends the server each time it is run (a runtime
// stand-in that aborts the process on it) does not crash-loop: after
// --job-max-attempts runs the next start fails it with a message that says
// so, and other jobs run. (That it waits behind other jobs meanwhile is the
// store contract's AJobWhoseRunsKeepEndingWaitsBehindOthers.)

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/support/audio_fixtures.h"

namespace orvella::testing {
namespace {

using namespace std::chrono_literals;

// The real runtime, aborting the process on any recording of 6 seconds or
// more (about 100 frames a second); shorter ones are recognised as usual.
JobsServer::Setup poisoned(const std::filesystem::path& data) {
  return {.extra_args = {"--job-max-attempts", "2"},
          .data_dir = data,
          .env = {{"ORT_DYLIB_PATH", ORVELLA_SLOW_RUNTIME}, {"SLOW_ORT_RUN_MS", "0"}, {"POISON_ORT_FRAMES", "600"}}};
}

std::vector<FormPart> transcription_of(const std::string& wav) {
  return {job_file("talk.wav", wav), form_field("task", "transcribe")};
}

TEST(JobAttempts, JobThatEndsTheServerFailsAfterItsAttemptsAndOthersRun) {
  AudioFixtures audio;
  ScratchDir dir;
  const auto data = dir.path() / "data";
  const auto poison = read_bytes(audio.wav("poison.wav", {.seconds = 8.0, .sample_bursts = {loud_encoder_frames(4, 6)}}));
  const auto healthy = read_bytes(audio.wav("short.wav", {.seconds = 3.0, .sample_bursts = {loud_encoder_frames(4, 6)}}));

  std::string poison_id, first_id;
  {
    JobsServer server(poisoned(data));
    ASSERT_TRUE(server.ready()) << server.errors();
    first_id = server.submit(transcription_of(healthy));
    ASSERT_EQ(server.wait_until_finished(first_id).at("status"), "succeeded");
    poison_id = server.submit(transcription_of(poison));
    EXPECT_EQ(server.process().wait_for_exit(60s), -SIGABRT) << server.log();
  }
  // Started again, it ends the process again.
  {
    JobsServer server(poisoned(data));
    ASSERT_TRUE(server.ready()) << server.errors();
    EXPECT_EQ(server.process().wait_for_exit(60s), -SIGABRT) << server.log();
    EXPECT_NE(server.log().find("Job " + poison_id + " started"), std::string::npos) << server.log();
  }
  // Two runs ended the process without progress: the next start fails it
  // instead of running it.
  JobsServer server(poisoned(data));
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto record = server.wait_until_finished(poison_id);
  ASSERT_EQ(record.at("status"), "failed") << record.dump();
  EXPECT_EQ(record.at("error").at("status"), 500);
  EXPECT_EQ(record.at("error").at("message"),
            "The job was started 2 times and the server stopped during each run before it finished "
            "(--job-max-attempts 2); it is not started again");
  EXPECT_EQ(server.job(first_id).at("status"), "succeeded");
  const auto later = server.submit(transcription_of(healthy));
  EXPECT_EQ(server.wait_until_finished(later).at("status"), "succeeded");
  EXPECT_TRUE(server.process().running());
  EXPECT_EQ(server.log().find("Job " + poison_id + " started"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace orvella::testing
