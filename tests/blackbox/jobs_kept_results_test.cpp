// What a succeeded job keeps is its run's one result, and each format is
// rendered from it when read; jobs kept by an earlier version, which stored
// each format's answer instead, are still read. A store written before the
// server starts stands for jobs that finished before a format was added or
// changed.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "src/app/jobs/job_result.h"
#include "src/app/jobs/sqlite_job_store.h"
#include "tests/blackbox/jobs_support.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using namespace std::chrono_literals;

// A succeeded transcription job in `store` that kept `results` by name.
std::string finished_job(jobs::JobStore& store, const std::filesystem::path& scratch,
                         const std::vector<jobs::JobStore::NamedResult>& results) {
  const auto upload = scratch / "upload.wav";
  std::ofstream(upload) << "not audio";
  auto record = store.submit({.task = jobs::JobTask::Transcribe, .file_name = "talk.wav", .upload = upload,
                              .upload_bytes = 9},
                             0);
  EXPECT_TRUE(record);
  auto claimed = store.claim("earlier", 60s);
  EXPECT_TRUE(claimed && *claimed);
  EXPECT_TRUE(store.succeed((*claimed)->lease, results));
  return record->id;
}

jobs::JobResult word_timed_transcription() {
  transcriber::TranscriptionResult transcription;
  transcription.full_text = "Hello world. Good night.";
  transcription.segments = {{"Hello world.", 0.48, 1.6, {{"Hello", 0.48, 0.96}, {"world.", 1.04, 1.6}}},
                            {"Good night.", 2.24, 3.04, {{"Good", 2.24, 2.56}, {"night.", 2.64, 3.04}}}};
  transcription.duration = 3.5;
  transcription.audio_seconds = 3.5;
  transcription.runtime = {0.1, 0.2, 0.3, "parakeet-tdt-0.6b-v3", 1};
  return {.task = jobs::JobTask::Transcribe, .word_timestamps = true, .transcription = transcription};
}

TEST(JobResultsKept, RenderedWhenReadAndEarlierAnswersStillRead) {
  ScratchDir data;
  ScratchDir scratch;
  const auto result = word_timed_transcription();
  std::string rendered_later;
  std::string kept_earlier;
  {
    auto store = jobs::SqliteJobStore::open(data.path());
    ASSERT_TRUE(store) << store.error();
    rendered_later =
        finished_job(**store, scratch.path(), {{std::string(jobs::JOB_RESULT_NAME), jobs::encode_job_result(result)}});
    kept_earlier = finished_job(**store, scratch.path(), {{"json", R"({"kept":"as answered"})"}, {"srt", "1\nkept\n"}});
  }
  JobsServer server({.data_dir = data.path(), .embedded_store = true});
  ASSERT_TRUE(server.ready()) << server.errors();

  // No format was kept for this job: each is rendered now, as the server
  // renders it today.
  for (const auto format : jobs::result_formats(jobs::JobTask::Transcribe)) {
    SCOPED_TRACE(format);
    const auto reply = server.get("/v1/jobs/" + rendered_later + "/result?format=" + std::string(format));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), jobs::result_content_type(format));
    EXPECT_EQ(reply.body, jobs::render_job_result(result, format));
  }
  EXPECT_EQ(server.get("/v1/jobs/" + rendered_later + "/result?format=srt").body,
            "1\n00:00:00,480 --> 00:00:01,600\nHello world.\n\n2\n00:00:02,240 --> 00:00:03,040\nGood night.\n\n");

  // The earlier layout: each format's answer as it was kept.
  EXPECT_EQ(server.get("/v1/jobs/" + kept_earlier + "/result").body, R"({"kept":"as answered"})");
  EXPECT_EQ(server.get("/v1/jobs/" + kept_earlier + "/result?format=srt").body, "1\nkept\n");
}

}  // namespace
}  // namespace orvella::testing
