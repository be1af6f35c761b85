// Several orvella processes on one PostgreSQL job store (a private server
// started here): any replica accepts, runs and answers any job; a replica
// killed mid-job is taken over after its lease, without recognising its
// finished chunks again; many jobs over two replicas each run once; and the
// database stopped and started under load loses and repeats nothing.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/postgres_server.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

WavSpec four_seconds() { return {.seconds = 4.0, .sample_bursts = {loud_encoder_frames(4, 6)}}; }

std::vector<std::string> replica_args(const std::string& jobs_db, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--jobs-db", jobs_db};
  args.insert(args.end(), TWO_SECOND_CHUNKS.begin(), TWO_SECOND_CHUNKS.end());
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// How many lines of the log match `pattern` (a regular expression).
std::size_t count_matches(const std::string& log, const std::string& pattern) {
  const std::regex line(pattern);
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), {}));
}

std::vector<std::string> event_names(const std::string& stream) {
  std::vector<std::string> names;
  std::istringstream lines(stream);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("event: ", 0) == 0) names.push_back(line.substr(7));
  return names;
}

TEST(JobReplicas, SubmittedOnOneFollowedAndFetchedOnAnother) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  AudioFixtures audio;
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));

  JobsServer a({.extra_args = replica_args(postgres.uri(db))});
  JobsServer b({.extra_args = replica_args(postgres.uri(db))});
  ASSERT_TRUE(a.ready()) << a.process().stderr_text();
  ASSERT_TRUE(b.ready()) << b.process().stderr_text();

  const auto id = a.submit(transcription_job(wav));
  ASSERT_FALSE(id.empty());
  auto followed = std::async(std::launch::async, [&] { return b.get("/v1/jobs/" + id + "/events"); });
  const auto stream = followed.get();
  ASSERT_EQ(stream.status, 200u);
  const auto names = event_names(stream.body);
  ASSERT_GE(names.size(), 3u) << stream.body;
  EXPECT_EQ(names.front(), "state");
  EXPECT_EQ(names.back(), "succeeded");
  EXPECT_NE(std::find(names.begin(), names.end(), "segment"), names.end()) << stream.body;

  EXPECT_EQ(b.job(id).at("status"), "succeeded");
  const auto fetched = job_answers(b, id);
  const auto expected = uninterrupted_answers(wav);
  EXPECT_EQ(mask_run_timings(fetched.json), mask_run_timings(expected.json));
  EXPECT_EQ(fetched.srt, expected.srt);
  // Ran once, on one of them.
  EXPECT_EQ(count_matches(a.log() + b.log(), "Job " + id + " started"), 1u);
}

TEST(JobReplicas, KilledReplicasJobIsTakenOverAfterItsLease) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  AudioFixtures audio;
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));
  const auto lease = replica_args(postgres.uri(db), {"--job-lease", "2"});

  std::string id;
  std::set<int> recognised_before;
  {
    JobsServer a({.extra_args = lease});
    ASSERT_TRUE(a.ready()) << a.process().stderr_text();
    id = a.submit(transcription_job(wav));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(a.process().wait_for_stdout("Job " + id + ": chunk 1/20 recognised", 60s)) << a.log();
    a.process().kill();
    recognised_before = chunk_lines(a.log(), id, "recognised");
    ASSERT_LT(recognised_before.size(), 20u) << "the job ended before the kill";
  }
  JobsServer b({.extra_args = lease});
  ASSERT_TRUE(b.ready()) << b.process().stderr_text();
  const auto record = b.wait_until_finished(id);
  ASSERT_EQ(record.at("status"), "succeeded") << record.dump();

  const auto kept = chunk_lines(b.log(), id, "was recognised by an earlier run, not recognised again");
  for (int chunk : recognised_before) EXPECT_TRUE(kept.count(chunk)) << chunk;
  for (int chunk : chunk_lines(b.log(), id, "recognised")) EXPECT_FALSE(kept.count(chunk)) << chunk;

  const auto resumed = job_answers(b, id);
  const auto expected = uninterrupted_answers(wav);
  EXPECT_EQ(mask_run_timings(resumed.json), mask_run_timings(expected.json));
  EXPECT_EQ(resumed.srt, expected.srt);
}

TEST(JobReplicas, TwentyJobsOverTwoReplicasEachRunOnce) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  AudioFixtures audio;
  const auto wav = read_bytes(audio.wav("short.wav", four_seconds()));

  JobsServer a({.extra_args = replica_args(postgres.uri(db))});
  JobsServer b({.extra_args = replica_args(postgres.uri(db))});
  ASSERT_TRUE(a.ready()) << a.process().stderr_text();
  ASSERT_TRUE(b.ready()) << b.process().stderr_text();

  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back((i % 2 ? a : b).submit(transcription_job(wav)));
  for (const auto& id : ids) {
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(a.wait_until_finished(id).at("status"), "succeeded") << id;
  }
  const auto logs = a.log() + b.log();
  for (const auto& id : ids) {
    EXPECT_EQ(count_matches(logs, "Job " + id + " started"), 1u) << id;
    EXPECT_EQ(count_matches(logs, "Job " + id + " succeeded"), 1u) << id;
  }
  // Both replicas worked.
  EXPECT_GT(count_matches(a.log(), "Job [A-Za-z0-9_-]+ succeeded"), 0u);
  EXPECT_GT(count_matches(b.log(), "Job [A-Za-z0-9_-]+ succeeded"), 0u);
}

TEST(JobReplicas, DatabaseStoppedAndStartedUnderLoad) {
  PostgresServer postgres;
  const auto db = postgres.create_database();
  AudioFixtures audio;
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));

  JobsServer a({.extra_args = replica_args(postgres.uri(db))});
  JobsServer b({.extra_args = replica_args(postgres.uri(db))});
  ASSERT_TRUE(a.ready()) << a.process().stderr_text();
  ASSERT_TRUE(b.ready()) << b.process().stderr_text();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back((i % 2 ? a : b).submit(transcription_job(wav)));
  ASSERT_TRUE(a.process().wait_for_stdout(": chunk 2/20 recognised", 60s) ||
              b.process().wait_for_stdout(": chunk 2/20 recognised", 60s));

  postgres.stop();
  const auto refused = a.post("/v1/jobs", transcription_job(wav));
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_NE(refused.body.find("unavailable"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find(postgres.password()), std::string::npos);
  EXPECT_EQ(b.get("/v1/jobs/" + ids[0]).status, 503u);
  EXPECT_EQ(a.get("/health").status, 200u);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (a.get("/ready").status != 503u && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  const auto not_ready = a.get("/ready");
  EXPECT_EQ(not_ready.status, 503u);
  EXPECT_NE(not_ready.body.find("jobs database"), std::string::npos) << not_ready.body;
  std::this_thread::sleep_for(2s);
  postgres.start();

  const auto expected = uninterrupted_answers(wav);
  for (const auto& id : ids) {
    const auto record = a.wait_until_finished(id);
    ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
    const auto answers = job_answers(b, id);
    EXPECT_EQ(mask_run_timings(answers.json), mask_run_timings(expected.json)) << id;
    EXPECT_EQ(answers.srt, expected.srt) << id;
  }
  const auto logs = a.log() + b.log();
  for (const auto& id : ids) {
    EXPECT_EQ(count_matches(logs, "Job " + id + " succeeded"), 1u) << id;
    EXPECT_EQ(count_matches(logs, "Job " + id + " started"), 1u) << id;
  }
  EXPECT_EQ(logs.find(postgres.password()), std::string::npos);
  // Readiness follows the store's own probe, which runs every few seconds:
  // the jobs may all have finished before it saw the database back.
  const auto back_by = std::chrono::steady_clock::now() + 15s;
  while (a.get("/ready").status != 200u && std::chrono::steady_clock::now() < back_by)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.get("/ready").status, 200u);
}

}  // namespace
}  // namespace orvella::testing
