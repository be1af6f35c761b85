// Several orvella processes on one PostgreSQL job store (a private server
// started here): any replica accepts, runs and answers any job; a replica
// killed mid-job is taken over after its lease, without recognising its
// finished chunks again; many jobs over two replicas each run once; and the
// database stopped and started under load loses and repeats nothing.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/blackbox/known_speakers_support.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/diarize_audio.h"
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

// A private PostgreSQL server with one database, the replicas' job store.
class JobReplicas : public ::testing::Test {
 protected:
  std::string wav(const WavSpec& spec) { return read_bytes(audio_.wav("talk.wav", spec)); }
  std::vector<std::string> args(std::vector<std::string> more = {}) {
    return replica_args(postgres_.uri(db_), std::move(more));
  }
  // Two replicas on the database, both ready: a_ and b_.
  void start_two() {
    a_.emplace(JobsServer::Setup{.extra_args = args()});
    b_.emplace(JobsServer::Setup{.extra_args = args()});
    ASSERT_TRUE(a_->ready()) << a_->errors();
    ASSERT_TRUE(b_->ready()) << b_->errors();
  }

  PostgresServer postgres_;
  std::string db_ = postgres_.create_database();
  AudioFixtures audio_;
  std::optional<JobsServer> a_;
  std::optional<JobsServer> b_;
};

TEST_F(JobReplicas, SubmittedOnOneFollowedAndFetchedOnAnother) {
  const auto wav = this->wav(forty_second_talk());
  ASSERT_NO_FATAL_FAILURE(start_two());
  auto& a = *a_;
  auto& b = *b_;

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
  expect_answers_as(b, id, uninterrupted_answers(wav));
  // Ran once, on one of them.
  EXPECT_EQ(count_matches(a.log() + b.log(), "Job " + id + " started"), 1u);
}

TEST_F(JobReplicas, KilledReplicasJobIsTakenOverAfterItsLease) {
  const auto wav = this->wav(forty_second_talk());
  const auto lease = args({"--job-lease", "2"});

  KilledRun a;
  ASSERT_NO_FATAL_FAILURE(kill_after_first_chunk({.extra_args = lease}, wav, a));
  JobsServer b({.extra_args = lease});
  ASSERT_TRUE(b.ready()) << b.errors();
  const auto record = b.wait_until_finished(a.id);
  ASSERT_EQ(record.at("status"), "succeeded") << record.dump();

  expect_no_chunk_recognised_twice(b, a);
  expect_answers_as(b, a.id, uninterrupted_answers(wav));
}

TEST_F(JobReplicas, TwentyJobsOverTwoReplicasEachRunOnce) {
  const auto wav = this->wav(four_seconds());
  ASSERT_NO_FATAL_FAILURE(start_two());
  auto& a = *a_;
  auto& b = *b_;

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

TEST_F(JobReplicas, DatabaseStoppedAndStartedUnderLoad) {
  const auto wav = this->wav(forty_second_talk());
  ASSERT_NO_FATAL_FAILURE(start_two());
  auto& a = *a_;
  auto& b = *b_;
  auto& postgres = postgres_;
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
    expect_answers_as(b, id, expected);
  }
  const auto logs = a.log() + b.log();
  for (const auto& id : ids) {
    EXPECT_EQ(count_matches(logs, "Job " + id + " succeeded"), 1u) << id;
    EXPECT_EQ(count_matches(logs, "Job " + id + " started"), 1u) << id;
  }
  EXPECT_EQ(logs.find(postgres.password()), std::string::npos);
  // The store's health is probed every 2 s, so /ready may lag the jobs that
  // already finished on the database that came back by up to one probe.
  const auto back_by = std::chrono::steady_clock::now() + 10s;
  while (a.get("/ready").status != 200u && std::chrono::steady_clock::now() < back_by)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.get("/ready").status, 200u);
}

// Known speakers' clips are kept in the database with the job: a replica
// killed while the job waited leaves them for the other, which names the
// turns as its own /inference does; a refused clip keeps nothing, and a
// finished job's clips are gone.
TEST_F(JobReplicas, KnownSpeakersClipsTravelWithTheJob) {
  auto talk = two_voices_in_turns(4);
  if (!talk) GTEST_SKIP() << "espeak-ng or sox is not available";
  const std::vector<FormPart> hints = {name_part("Alice"), reference_url(clip(LOW_VOICE)), name_part("Bob"),
                                       reference_file(clip(HIGH_VOICE), "bob.wav")};
  std::vector<FormPart> job = {audio_part(*talk), form_field("task", "inference")};
  job.insert(job.end(), hints.begin(), hints.end());
  const auto lease = args({"--job-lease", "2"});
  const auto clips_kept = [&] {
    return postgres_.psql(db_, "SELECT count(*) FROM orvella_job_blobs WHERE name LIKE 'reference:%'");
  };

  std::string blocker, id;
  {
    // Ten minutes in 2-second chunks outlast the submission behind them.
    JobsServer a({.extra_args = lease});
    ASSERT_TRUE(a.ready()) << a.errors();
    blocker = a.submit(transcription_job(
        wav({.seconds = 600.0, .sample_bursts = {loud_encoder_frames(20, 6), loud_encoder_frames(7000, 6)}})));
    id = a.submit(job);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(a.job(id).at("status"), "queued");
    EXPECT_EQ(clips_kept(), "2\n");
    a.process().kill();
  }
  JobsServer b({.extra_args = lease});
  ASSERT_TRUE(b.ready()) << b.errors();
  EXPECT_EQ(b.remove("/v1/jobs/" + blocker).status, 204u);
  const auto record = b.wait_until_finished(id);
  ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
  const auto result = b.get("/v1/jobs/" + id + "/result");
  std::vector<FormPart> sync = {audio_part(*talk)};
  sync.insert(sync.end(), hints.begin(), hints.end());
  const auto expected = b.post("/inference", sync);
  ASSERT_EQ(expected.status, 200u) << expected.body;
  EXPECT_EQ(mask_run_timings(result.body), mask_run_timings(expected.body));
  EXPECT_NE(result.body.find(R"("speaker":"Alice")"), std::string::npos) << result.body;
  EXPECT_NE(result.body.find(R"("speaker":"Bob")"), std::string::npos) << result.body;
  EXPECT_EQ(clips_kept(), "0\n");

  std::vector<FormPart> refused = {audio_part(*talk), name_part("Alice"), reference_file("not audio", "alice.wav")};
  const auto answer = b.post("/v1/jobs", refused);
  EXPECT_EQ(answer.status, 400u) << answer.body;
  EXPECT_EQ(postgres_.psql(db_, "SELECT count(*) FROM orvella_jobs"), "1\n");
  EXPECT_EQ(clips_kept(), "0\n");
}

}  // namespace
}  // namespace orvella::testing
