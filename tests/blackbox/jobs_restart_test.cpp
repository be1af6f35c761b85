// Jobs survive the server being killed (SIGKILL, no chance to tidy up) and
// started again on the same data directory: a running job resumes at its
// first unfinished chunk without recognising a finished one again, queued
// jobs stay queued in their order, and every answer is the one an
// uninterrupted run gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/support/audio_fixtures.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::set<int> all_chunks(int total) {
  std::set<int> all;
  for (int i = 1; i <= total; ++i) all.insert(i);
  return all;
}

TEST(JobRestart, RunningJobResumesAtItsFirstUnfinishedChunk) {
  AudioFixtures audio;
  ScratchDir data;
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));
  const JobsServer::Setup setup = {.extra_args = TWO_SECOND_CHUNKS, .data_dir = data.path() / "data"};
  KilledRun first;
  ASSERT_NO_FATAL_FAILURE(kill_after_first_chunk(setup, wav, first));
  JobsServer second(setup);
  ASSERT_TRUE(second.ready()) << second.errors();
  // Followed as closely as reads go: the progress starts where the first run
  // left it and never goes back.
  std::vector<std::uint64_t> chunks_done;
  const auto record = second.wait_for(
      first.id,
      [&](const json& r) {
        chunks_done.push_back(r.at("progress").at("chunks_done").get<std::uint64_t>());
        const auto status = r.at("status").get<std::string>();
        return status != "queued" && status != "running";
      },
      3min, 0ms);
  ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
  ASSERT_FALSE(chunks_done.empty());
  EXPECT_GE(chunks_done.front(), first.recognised.size());
  EXPECT_TRUE(std::is_sorted(chunks_done.begin(), chunks_done.end())) << ::testing::PrintToString(chunks_done);
  EXPECT_EQ(chunks_done.back(), 20u);

  // Every chunk the first run finished is used, not recognised again; the
  // rest is recognised once.
  const auto kept = expect_no_chunk_recognised_twice(second, first);
  EXPECT_FALSE(kept.empty());
  const auto recognised_after = chunk_lines(second.log(), first.id, "recognised");
  std::set<int> together = kept;
  together.insert(recognised_after.begin(), recognised_after.end());
  EXPECT_EQ(together, all_chunks(20));

  expect_answers_as(second, first.id, uninterrupted_answers(wav));
}

TEST(JobRestart, QueuedJobsStayQueuedInTheirOrder) {
  AudioFixtures audio;
  ScratchDir data;
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));
  std::vector<std::string> ids;
  {
    // Slowed model runs: with the generated models a job can otherwise end
    // between its first chunk and the kill, and the next one start.
    JobsServer first({.extra_args = TWO_SECOND_CHUNKS,
                      .data_dir = data.path() / "data",
                      .env = {{"ORT_DYLIB_PATH", ORVELLA_SLOW_RUNTIME}, {"SLOW_ORT_RUN_MS", "10"}}});
    ASSERT_TRUE(first.ready()) << first.errors();
    for (int i = 0; i < 3; ++i)
      ids.push_back(first.submit(transcription_job(wav)));
    ASSERT_TRUE(first.process().wait_for_stdout("Job " + ids[0] + ": chunk 1/20 recognised", 60s)) << first.log();
    first.process().kill();
    EXPECT_EQ(first.log().find("Job " + ids[1] + " started"), std::string::npos);
  }
  JobsServer second({.extra_args = TWO_SECOND_CHUNKS, .data_dir = data.path() / "data"});
  ASSERT_TRUE(second.ready()) << second.errors();
  const auto expected = uninterrupted_answers(wav);
  std::vector<std::string> started;
  for (const auto& id : ids) {
    const auto record = second.wait_until_finished(id);
    ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
    started.push_back(record.at("started_at").get<std::string>());
    expect_answers_as(second, id, expected);
  }
  // Run in submission order: the interrupted one first, then the queued ones.
  const auto log = second.log();
  const auto first_start = log.find("Job " + ids[1] + " started");
  const auto second_start = log.find("Job " + ids[2] + " started");
  ASSERT_NE(first_start, std::string::npos);
  EXPECT_LT(log.find("Job " + ids[0] + " started"), first_start);
  EXPECT_LT(first_start, second_start);
  EXPECT_LE(started[1], started[2]);
}

// The temporary directories of the server processes in `tmp` (live or not),
// with the files each holds besides its lock.
std::map<std::string, std::size_t> process_dirs(const std::filesystem::path& tmp) {
  std::map<std::string, std::size_t> dirs;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    auto& files = dirs[entry.path().filename().string()];
    if (!entry.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(entry.path()))
      if (file.path().filename() != ".lock") ++files;
  }
  return dirs;
}

// Servers killed while they run a job, twenty times on one TMPDIR: each
// leaves its files behind, and each start removes what the dead ones left,
// but nothing of a live server's.
TEST(JobRestart, KilledServersLeaveNothingInTmpdirAfterTheNextStart) {
  AudioFixtures audio;
  ScratchDir tmp, data;
  const auto wav = read_bytes(audio.wav("long.wav", {.seconds = 600.0, .sample_bursts = {loud_encoder_frames(20, 6)}}));
  const ServerOptions options{
      .args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--ffmpeg", SYSTEM_FFMPEG, "--data-dir",
               (data.path() / "data").string(), "--chunk-seconds", "2", "--chunk-at-silence=false"},
      .env = {{"TMPDIR", tmp.path().string()}},
      .inherit_tmpdir = false};
  std::string id;
  std::size_t files_left = 0;
  for (int kill = 0; kill < 20; ++kill) {
    ServerProcess server(options);
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
    const auto dirs = process_dirs(tmp.path());
    ASSERT_EQ(dirs.size(), 1u) << kill;
    if (kill > 0) {
      EXPECT_NE(server.stdout_text().find("Removed the temporary directories of 1 stopped processes"),
                std::string::npos);
    }
    if (id.empty()) {
      auto form = multipart_body(transcription_job(wav));
      auto reply = HttpClient(server.port()).post("/v1/jobs", form.body, form.content_type());
      ASSERT_EQ(reply.status, 202u) << reply.body;
      id = nlohmann::json::parse(reply.body).at("id").get<std::string>();
    }
    ASSERT_TRUE(server.wait_for_stdout("/300 recognised", 60s)) << server.stdout_text();
    server.kill();
    files_left += process_dirs(tmp.path()).begin()->second;
  }
  // The killed servers did leave files (the job's upload, its converted audio).
  EXPECT_GT(files_left, 0u);
  ServerProcess last(options);
  ASSERT_TRUE(last.wait_until_ready()) << last.stderr_text();
  const auto dirs = process_dirs(tmp.path());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs.begin()->first.starts_with("orvella-" + std::to_string(last.pid()) + "-")) << dirs.begin()->first;
}

}  // namespace
}  // namespace orvella::testing
