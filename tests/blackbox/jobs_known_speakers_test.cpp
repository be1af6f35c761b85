// Known speakers sent with a job: the turns are named exactly as the
// synchronous endpoint names them for the same inputs, a clip it refuses is
// refused at submission with its message and nothing kept, the clips are kept
// with a queued or running job across a SIGKILL and restart, and they are
// gone once the job finished or was deleted.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/blackbox/known_speakers_support.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/diarize_audio.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What the store keeps for a job, by name (nothing once it is gone).
std::set<std::string> job_files(const JobsServer& server, const std::string& id) { return server.stored_files(id); }

// A job's clips, named as the embedded store's files ("reference-N.EXT"; the
// shared store's blobs are "reference:N.EXT").
std::set<std::string> clip_files(const JobsServer& server, const std::string& id) {
  std::set<std::string> clips;
  for (auto name : job_files(server, id)) {
    if (name.rfind("reference", 0) != 0) continue;
    if (name.size() > 9 && name[9] == ':') name[9] = '-';
    clips.insert(name);
  }
  return clips;
}

std::vector<std::string> job_dirs(const JobsServer& server) { return server.stored_jobs(); }

// The names an answer gives its segments: "speaker" of /inference, "speaker_name" of /diarize.
std::set<std::string> names_in(const std::string& body, const char* key) {
  std::set<std::string> names;
  const auto answer = json::parse(body);
  for (const auto& segment : answer.at("segments"))
    if (segment.contains(key) && segment.at(key).is_string()) names.insert(segment.at(key).get<std::string>());
  return names;
}

// Ten minutes: cut into 2-second chunks, its transcription outlasts the
// submission of jobs with known speakers, whose clips are converted to be
// checked.
const WavSpec LONG_TALK = {.seconds = 600.0,
                           .sample_bursts = {loud_encoder_frames(20, 6), loud_encoder_frames(7000, 6)}};

// Until `entries` gives none, at most two seconds (a stopped run's temporary
// files go as it ends).
template <class Entries>
bool eventually_empty(Entries entries) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!entries().empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::set<std::string> ALICE_AND_BOB = {"Alice", "Bob"};
// Both clips as WAV: kept under the same suffix whichever way they came.
const std::set<std::string> TWO_CLIPS = {"reference-0.wav", "reference-1.wav"};

class JobKnownSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recording = two_voices_in_turns(4);
    if (!recording) GTEST_SKIP() << "espeak-ng or sox is not available";
    talk_ = std::move(*recording);
    // Alice's clip as OpenAI's clients send it, Bob's as a file.
    hints_ = {name_part("Alice"), reference_url(clip(LOW_VOICE)), name_part("Bob"),
              reference_file(clip(HIGH_VOICE), "bob.wav")};
  }

  // The recording with `fields` and the known speakers: a job of `task` when
  // it is set, otherwise the synchronous endpoint's form.
  std::vector<FormPart> form(const std::string& task, std::vector<FormPart> fields) const {
    std::vector<FormPart> parts = {audio_part(talk_)};
    if (!task.empty()) parts.push_back(form_field("task", task));
    parts.insert(parts.end(), fields.begin(), fields.end());
    return parts;
  }
  std::vector<FormPart> with_hints(const std::string& task) const { return form(task, hints_); }

  Recording talk_;
  std::vector<FormPart> hints_;
};

// Each task's endpoint, and the key its answer names speakers by.
struct TaskCase {
  std::string task;
  std::string sync_target;
  const char* name_key;
};
const std::vector<TaskCase> TASKS = {{"inference", "/inference", "speaker"}, {"diarize", "/diarize", "speaker_name"}};

TEST_F(JobKnownSpeakers, NameTheTurnsAsTheSynchronousEndpoint) {
  JobsServer server({.extra_args = {"--chunk-seconds", "3"}});
  ASSERT_TRUE(server.ready()) << server.errors();
  for (const auto& c : TASKS) {
    SCOPED_TRACE(c.task);
    const auto id = server.submit(with_hints(c.task));
    ASSERT_FALSE(id.empty());
    const auto record = server.wait_until_finished(id);
    ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
    const auto result = server.get("/v1/jobs/" + id + "/result");
    ASSERT_EQ(result.status, 200u) << result.body;

    const auto sync = server.post(c.sync_target, with_hints(""));
    ASSERT_EQ(sync.status, 200u) << sync.body;
    EXPECT_EQ(mask_run_timings(result.body), mask_run_timings(sync.body));
    EXPECT_EQ(names_in(result.body, c.name_key), ALICE_AND_BOB) << result.body;
    // The clips went with the upload when the job finished.
    EXPECT_EQ(clip_files(server, id), std::set<std::string>{});
  }
  // The result formats built from the transcript carry the names too.
  std::vector<FormPart> words = {form_field("word_timestamps", "true")};
  words.insert(words.end(), hints_.begin(), hints_.end());
  const auto id = server.submit(form("inference", words));
  ASSERT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
  const auto diarized = server.get("/v1/jobs/" + id + "/result?format=diarized_json");
  std::vector<FormPart> api_fields = {form_field("response_format", "diarized_json")};
  api_fields.insert(api_fields.end(), hints_.begin(), hints_.end());
  const auto api = server.post("/v1/audio/transcriptions", form("", api_fields));
  ASSERT_EQ(api.status, 200u) << api.body;
  EXPECT_EQ(mask_run_timings(diarized.body), mask_run_timings(api.body));
  EXPECT_EQ(names_in(diarized.body, "speaker"), ALICE_AND_BOB) << diarized.body;
}

TEST_F(JobKnownSpeakers, RefusedClipsAnswerAsTheSynchronousEndpointAndKeepNothing) {
  JobsServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto alice = clip(LOW_VOICE);
  struct Case {
    const char* name;
    std::vector<FormPart> hints;
    std::string param;
  };
  const std::vector<Case> cases = {
      {"not_a_data_url",
       {name_part("Alice"), form_field("known_speaker_references[]", "https://example.com/alice.wav")},
       "known_speaker_references[]"},
      {"name_without_clip", {name_part("Alice"), name_part("Bob"), reference_file(alice)}, "known_speaker_references[]"},
      {"control_character", {name_part("Ali\tce"), reference_file(alice)}, "known_speaker_names[]"},
      {"nine_clips", std::vector<FormPart>(9, reference_file(alice)), "known_speaker_references[]"},
      {"too_short",
       {name_part("Alice"), name_part("Bob"), reference_file(alice), reference_url(wav_bytes(tone(16000, 8000, 40)))},
       "known_speaker_references[]"},
      {"not_audio", {name_part("Alice"), reference_file(std::string(4096, '\x7f'), "alice.bin")},
       "known_speaker_references[]"},
      {"bad_count_beside_clips", {form_field("num_speakers", "0"), hints_[0], hints_[1]}, "num_speakers"},
  };
  for (const auto& c : cases) {
    for (const std::string task : {"inference", "diarize"}) {
      SCOPED_TRACE(std::string(c.name) + " " + task);
      const auto sync = server.post("/" + task, form("", c.hints));
      ASSERT_EQ(sync.status, 400u) << sync.body;
      const auto job = server.post("/v1/jobs", form(task, c.hints));
      ASSERT_EQ(job.status, 400u) << job.body;
      const auto error = json::parse(job.body).at("error");
      EXPECT_EQ(error.at("message"), json::parse(sync.body).at("message"));
      EXPECT_EQ(error.at("type"), "invalid_request_error");
      EXPECT_EQ(error.at("param"), c.param);
      EXPECT_EQ(error.at("code"), "invalid_value");
    }
  }
  EXPECT_EQ(job_dirs(server), std::vector<std::string>{});
  EXPECT_TRUE(json::parse(server.get("/v1/jobs").body).at("data").empty());
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});

  // POST /transcribe reads no speaker field, and neither does a transcription job.
  const auto refused_elsewhere = cases.front().hints;
  ASSERT_EQ(server.post("/transcribe", form("", refused_elsewhere)).status, 200u);
  const auto id = server.submit(form("transcribe", refused_elsewhere));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(clip_files(server, id), std::set<std::string>{});
  EXPECT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
}

// SIGKILL while a long transcription runs and two jobs with known speakers
// wait behind it; the next server on the same data directory runs them with
// their clips. (A run taken over mid-way reads the clips again the same way:
// they stay with the job until it finishes.)
TEST_F(JobKnownSpeakers, ClipsOfQueuedJobsSurviveAKill) {
  AudioFixtures audio;
  ScratchDir data;
  const JobsServer::Setup setup = {.extra_args = TWO_SECOND_CHUNKS, .data_dir = data.path() / "data"};
  const auto long_talk = read_bytes(audio.wav("long.wav", LONG_TALK));
  std::string running;
  std::vector<std::string> ids;
  {
    JobsServer first(setup);
    ASSERT_TRUE(first.ready()) << first.errors();
    running = first.submit(transcription_job(long_talk));
    for (const auto& c : TASKS) ids.push_back(first.submit(with_hints(c.task)));
    ASSERT_FALSE(running.empty());
    ASSERT_EQ(first.job(running).at("status"), "running");
    first.process().kill();
    for (const auto& id : ids) {
      EXPECT_EQ(clip_files(first, id), TWO_CLIPS);
      EXPECT_EQ(first.log().find("Job " + id + " started"), std::string::npos) << "it ran before the kill";
    }
  }
  JobsServer second(setup);
  ASSERT_TRUE(second.ready()) << second.errors();
  // Not needed any more: the next jobs need not wait for it.
  EXPECT_EQ(second.remove("/v1/jobs/" + running).status, 204u);
  for (std::size_t i = 0; i < TASKS.size(); ++i) {
    SCOPED_TRACE(TASKS[i].task);
    const auto record = second.wait_until_finished(ids[i]);
    ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
    const auto result = second.get("/v1/jobs/" + ids[i] + "/result");
    const auto sync = second.post(TASKS[i].sync_target, with_hints(""));
    ASSERT_EQ(sync.status, 200u) << sync.body;
    EXPECT_EQ(mask_run_timings(result.body), mask_run_timings(sync.body));
    EXPECT_EQ(names_in(result.body, TASKS[i].name_key), ALICE_AND_BOB) << result.body;
    EXPECT_EQ(clip_files(second, ids[i]), std::set<std::string>{});
  }
}

// SIGKILL while a job with known speakers runs (its clips converted, its
// first chunks recognised): the next server resumes it with its clips again.
// Ten minutes of silence after the talk keep it running past the kill.
TEST_F(JobKnownSpeakers, ClipsOfARunningJobSurviveAKill) {
  ScratchDir data;
  const JobsServer::Setup setup = {.extra_args = TWO_SECOND_CHUNKS, .data_dir = data.path() / "data"};
  talk_.pause(600.0);
  std::string id;
  {
    JobsServer first(setup);
    ASSERT_TRUE(first.ready()) << first.errors();
    id = first.submit(with_hints("inference"));
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(first.process().wait_for_stdout("Job " + id + ": chunk 1/", 60s)) << first.log();
    first.process().kill();
    EXPECT_NE(first.log().find("Job " + id + ": 2 known speakers"), std::string::npos) << first.log();
    EXPECT_EQ(first.log().find("Job " + id + " succeeded"), std::string::npos) << "it ended before the kill";
  }
  JobsServer second(setup);
  ASSERT_TRUE(second.ready()) << second.errors();
  const auto record = second.wait_until_finished(id);
  ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
  EXPECT_NE(second.log().find("Job " + id + ": 2 known speakers"), std::string::npos) << second.log();
  EXPECT_NE(second.log().find("was recognised by an earlier run"), std::string::npos) << second.log();
  const auto result = second.get("/v1/jobs/" + id + "/result");
  const auto sync = second.post("/inference", with_hints(""));
  ASSERT_EQ(sync.status, 200u) << sync.body;
  EXPECT_EQ(mask_run_timings(result.body), mask_run_timings(sync.body));
  EXPECT_EQ(names_in(result.body, "speaker"), ALICE_AND_BOB) << result.body;
  EXPECT_EQ(clip_files(second, id), std::set<std::string>{});
}

TEST_F(JobKnownSpeakers, DeleteRemovesTheClips) {
  AudioFixtures audio;
  JobsServer server({.extra_args = TWO_SECOND_CHUNKS});
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto blocker = server.submit(transcription_job(read_bytes(audio.wav("long.wav", LONG_TALK))));
  const auto queued = server.submit(with_hints("diarize"));
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(server.job(queued).at("status"), "queued");
  EXPECT_EQ(clip_files(server, queued), TWO_CLIPS);
  EXPECT_EQ(server.remove("/v1/jobs/" + queued).status, 204u);
  EXPECT_EQ(job_files(server, queued), std::set<std::string>{});
  EXPECT_EQ(server.remove("/v1/jobs/" + blocker).status, 204u);

  // Deleted as soon as it was taken up (its clips being converted, or past that).
  const auto started = server.submit(with_hints("inference"));
  ASSERT_FALSE(started.empty());
  server.wait_for(started, [](const json& r) { return r.at("status") != "queued"; });
  EXPECT_EQ(server.remove("/v1/jobs/" + started).status, 204u);
  EXPECT_EQ(job_dirs(server), std::vector<std::string>{});
  EXPECT_TRUE(eventually_empty([&] { return server.leftovers(); }));
}

}  // namespace
}  // namespace orvella::testing
