// Jobs survive the server being killed (SIGKILL, no chance to tidy up) and
// started again on the same data directory: a running job resumes at its
// first unfinished chunk without recognising a finished one again, queued
// jobs stay queued in their order, and every answer is the one an
// uninterrupted run gives.

#include <gtest/gtest.h>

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
  const auto record = second.wait_until_finished(first.id);
  ASSERT_EQ(record.at("status"), "succeeded") << record.dump();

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
    JobsServer first({.extra_args = TWO_SECOND_CHUNKS, .data_dir = data.path() / "data"});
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

}  // namespace
}  // namespace orvella::testing
