// Jobs against the real binary, the real ffmpeg and the generated models:
// every task and result format byte for byte as the synchronous endpoints
// answer, the event stream of a multi-chunk job, cancel while running, the
// bounds (queue, free disk, retention), ids, and requests that cannot be met.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/diarize_audio.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A minute with a sentence in several 10-second chunks.
WavSpec one_minute() {
  // With the 10-second exact cuts of SHORT_CHUNKS, these 60 seconds split into 60 / 10 = 6 chunks,
  // the count JobEvents checks against the answer's runtime.
  return {.seconds = 60.0,
          .sample_bursts = {loud_encoder_frames(20, 6), loud_encoder_frames(140, 3), loud_encoder_frames(300, 4),
                            loud_encoder_frames(500, 6), loud_encoder_frames(700, 3)}};
}

// Exact cuts, so that the number of chunks is known.
const std::vector<std::string> SHORT_CHUNKS = {"--chunk-seconds", "10", "--chunk-at-silence=false"};
// Chunks this short turn a long recording into many chunks, so its job stays running long enough
// to be seen running, to hold the worker, or to be cancelled between chunks.
const std::vector<std::string> TINY_CHUNKS = {"--chunk-seconds", "2"};

// Lists what jobs left in the server's temp directory; ".lock" is skipped, so an empty result
// means no job left files behind.
std::vector<std::string> temp_entries(const JobsServer& server) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(server.temp_dir()))
    if (entry.path().filename() != ".lock") names.push_back(entry.path().filename().string());
  return names;
}

// Waits until `check` holds, at most `timeout`.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so the whole wait, not each poll, is bounded by `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The check runs before the deadline is tested, so a condition that already holds returns true
  // at once, even with a zero timeout; otherwise it polls every 20 ms and gives up once the
  // deadline has passed.
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Event {
  std::string name;
  json data;
};

// Splits a server-sent event stream into named events: "event: " sets the name, "data: " is parsed
// as one JSON value, and a blank line closes the event.
std::vector<Event> parse_events(const std::string& stream) {
  std::vector<Event> events;
  std::istringstream lines(stream);
  Event current;
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test; substr(7) drops the 7 characters of "event: ", and
    // substr(6) below drops those of "data: ".
    if (line.rfind("event: ", 0) == 0) current.name = line.substr(7);
    if (line.rfind("data: ", 0) == 0) current.data = json::parse(line.substr(6));
    // Only a blank line after a named block emits an event, so a final block with no blank line
    // after it is not returned, and a blank line with no name emits nothing.
    if (line.empty() && !current.name.empty()) {
      events.push_back(current);
      // Resetting both fields keeps one event's data from leaking into the next.
      current = {};
    }
  }
  return events;
}

// Builds a four-turn, two-voice recording once per test, and skips the test where the tools that
// synthesize it are missing.
class JobResults : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recording = two_voices_in_turns(4);
    if (!recording) GTEST_SKIP() << "espeak-ng or sox is not available";
    talk_ = recording->wav();
  }
  std::string talk_;
};

// Each job's answer in each format equals what the synchronous endpoint
// answers for the same upload and options; the recording is cut into several
// chunks, so the job's answer is assembled from kept chunks.
TEST_F(JobResults, EqualTheSynchronousAnswersInEveryFormat) {
  // Three-second chunks cut the recording into several pieces, which the chunks_total > 1 check
  // below depends on.
  JobsServer server({.extra_args = {"--chunk-seconds", "3"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();

  // Each case pairs a job's task and options with the synchronous target and fields that should
  // give the same answer; `format` is the result query, and `sync_fields` repeats the options in
  // that endpoint's own terms.
  struct Case {
    std::string name;
    std::string task;
    std::vector<FormPart> options;
    std::string format;
    std::string sync_target;                // with the same file
    std::vector<FormPart> sync_fields;
  };
  const auto words = form_field("word_timestamps", "true");
  // Builds the response_format field the transcriptions endpoint takes in place of a job's format
  // query.
  const auto api = [](std::string format) { return form_field("response_format", std::move(format)); };
  const std::vector<Case> cases = {
      {"transcribe with words", "transcribe", {words}, "json", "/transcribe", {words}},
      {"transcribe without words", "transcribe", {}, "json", "/transcribe", {}},
      {"diarize", "diarize", {}, "json", "/diarize", {}},
      {"inference", "inference", {words, form_field("word_speakers", "yes")}, "json", "/inference",
       {words, form_field("word_speakers", "yes")}},
      {"inference sequential", "inference", {form_field("force_sequential", "1")}, "json", "/inference",
       {form_field("force_sequential", "1")}},
      {"text", "transcribe", {words}, "text", "/v1/audio/transcriptions", {api("text")}},
      {"srt", "transcribe", {words}, "srt", "/v1/audio/transcriptions", {api("srt")}},
      {"vtt", "inference", {words}, "vtt", "/v1/audio/transcriptions", {api("vtt")}},
      {"verbose_json", "transcribe", {words}, "verbose_json", "/v1/audio/transcriptions",
       {api("verbose_json"), form_field("timestamp_granularities[]", "word")}},
      {"diarized_json", "inference", {words}, "diarized_json", "/v1/audio/transcriptions", {api("diarized_json")}},
  };
  // ids[i] belongs to cases[i]; every job is submitted before any is awaited, so they queue behind
  // one another.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    std::vector<FormPart> parts = {job_file("meeting.wav", talk_), form_field("task", c.task)};
    parts.insert(parts.end(), c.options.begin(), c.options.end());
    ids.push_back(server.submit(parts));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // An empty id means the submission failed; it is checked here, inside the case's trace.
    ASSERT_FALSE(ids[i].empty());
    const auto record = server.wait_until_finished(ids[i]);
    ASSERT_EQ(record.at("status"), "succeeded") << record.dump();
    // Diarization alone has no chunks.
    if (c.task != "diarize") {
      EXPECT_GT(record.at("progress").at("chunks_total").get<int>(), 1) << record.dump();
    }
    // A succeeded job's progress must be exactly 1.0, not merely close to it.
    EXPECT_EQ(record.at("progress").at("fraction"), 1.0);
    auto result = server.get("/v1/jobs/" + ids[i] + "/result?format=" + c.format);
    ASSERT_EQ(result.status, 200u) << result.body;

    std::vector<FormPart> parts = {job_file("meeting.wav", talk_)};
    parts.insert(parts.end(), c.sync_fields.begin(), c.sync_fields.end());
    auto sync = server.post(c.sync_target, parts);
    ASSERT_EQ(sync.status, 200u) << sync.body;
    EXPECT_EQ(result.header("Content-Type"), sync.header("Content-Type"));
    // JSON bodies are compared after mask_run_timings on both sides; every other format must match
    // byte for byte, checked just below.
    EXPECT_EQ(mask_run_timings(result.body), mask_run_timings(sync.body));
    if (c.format != "json") {
      EXPECT_EQ(result.body, sync.body);
    }
  }
}

// Audio that FFmpeg reads (so the submission is accepted) but that is over
// the server's length limit, which only its conversion finds.
TEST(JobFailure, CarriesTheSynchronousStatusAndMessage) {
  AudioFixtures audio;
  // A 0.5-second limit against a one-second WAV: the upload is accepted, and only the job's
  // conversion fails it.
  JobsServer server({.extra_args = {"--max-audio-seconds", "0.5"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const std::string too_long = read_bytes(audio.wav("second.wav", {.seconds = 1.0}));
  for (const std::string task : {"transcribe", "diarize", "inference"}) {
    SCOPED_TRACE(task);
    const auto id = server.submit({job_file("second.wav", too_long), form_field("task", task)});
    const auto record = server.wait_until_finished(id);
    ASSERT_EQ(record.at("status"), "failed") << record.dump();
    // The same upload on the synchronous endpoint gives the status and message the failed job must
    // carry.
    auto sync = server.post("/" + task, {job_file("second.wav", too_long)});
    ASSERT_GE(sync.status, 400u);
    EXPECT_EQ(record.at("error").at("status").get<unsigned>(), sync.status);
    EXPECT_EQ(record.at("error").at("message"), json::parse(sync.body).at("message"));
    auto result = server.get("/v1/jobs/" + id + "/result");
    // A failed job has no result, so its result route answers 409 and names the failed status.
    EXPECT_EQ(result.status, 409u);
    EXPECT_NE(result.body.find("failed"), std::string::npos) << result.body;
  }
}

// Both followers connect while the job may still be running, and each must get the whole stream
// from the first event to the last.
TEST(JobEvents, FollowAMultiChunkJobInOrder) {
  AudioFixtures audio;
  JobsServer server({.extra_args = SHORT_CHUNKS});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto id = server.submit({job_file("minute.wav", read_bytes(audio.wav("minute.wav", one_minute()))),
                                 form_field("task", "transcribe"), form_field("word_timestamps", "true")});
  ASSERT_FALSE(id.empty());
  // Two followers at once, both from the start.
  auto first = std::async(std::launch::async, [&] { return server.get("/v1/jobs/" + id + "/events"); });
  auto second = std::async(std::launch::async, [&] { return server.get("/v1/jobs/" + id + "/events"); });
  for (auto* follower : {&first, &second}) {
    const auto reply = follower->get();
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "text/event-stream");
    const auto events = parse_events(reply.body);
    // At least a state event, one event in between, and the closing succeeded event.
    ASSERT_GE(events.size(), 3u) << reply.body;
    EXPECT_EQ(events.front().name, "state");
    EXPECT_EQ(events.front().data.at("id"), id);
    EXPECT_EQ(events.back().name, "succeeded");
    EXPECT_EQ(events.back().data.at("status"), "succeeded");

    // Between them only progress and segments: chunks counted up, segments in time order.
    std::vector<json> segments;
    // Starting at -1 lets a first progress event with chunks_done 0 pass the non-decreasing check.
    long chunks_done = -1;
    // Skips the first and last events, which were checked above, and walks only those in between.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      const auto& event = events[i];
      if (event.name == "progress") {
        const long done = event.data.at("progress").at("chunks_done").get<long>();
        EXPECT_GE(done, chunks_done);
        chunks_done = done;
      } else {
        ASSERT_EQ(event.name, "segment") << event.data.dump();
        if (!segments.empty()) {
          EXPECT_GE(event.data.at("start").get<double>(), segments.back().at("start").get<double>());
        }
        segments.push_back(event.data);
      }
    }
    // The segments are the answer's, each with its words.
    const auto answer = json::parse(server.get("/v1/jobs/" + id + "/result").body);
    // Every segment the stream sent must be in the final answer, in the same order and with equal
    // text, times and words.
    ASSERT_EQ(segments.size(), answer.at("segments").size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& expected = answer.at("segments")[i];
      EXPECT_EQ(segments[i].at("text"), expected.at("text"));
      EXPECT_EQ(segments[i].at("start"), expected.at("start"));
      EXPECT_EQ(segments[i].at("end"), expected.at("end"));
      EXPECT_EQ(segments[i].at("words"), expected.at("words"));
    }
    // Six chunks: 60 seconds cut exactly every 10 seconds.
    EXPECT_EQ(answer.at("runtime").at("transcription").at("chunks"), 6);
  }
}

TEST(JobCancel, WhileRunningEndsItsChildrenAndRemovesEverything) {
  AudioFixtures audio;
  JobsServer server({.extra_args = TINY_CHUNKS});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto id = server.submit({job_file("long.wav", read_bytes(audio.wav("long.wav", ten_minutes()))),
                                 form_field("task", "inference")});
  ASSERT_FALSE(id.empty());
  // Waits until at least two chunks are done, so the cancel lands in the middle of a running job,
  // not before it starts.
  const auto running = server.wait_for(id, [](const json& r) {
    return r.at("status") == "running" && r.at("progress").at("chunks_done").get<int>() >= 2;
  });
  ASSERT_EQ(running.at("status"), "running") << running.dump();

  auto deleted = server.remove("/v1/jobs/" + id);
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  // Within two seconds of the 204, the job's child processes must have ended and its temp files
  // must be gone.
  EXPECT_TRUE(eventually([&] { return server.children().empty(); }, 2s));
  EXPECT_TRUE(eventually([&] { return temp_entries(server).empty(); }, 2s)) << temp_entries(server).size();
  EXPECT_EQ(server.stored_jobs(), std::vector<std::string>{});
  EXPECT_EQ(server.get("/v1/jobs/" + id).status, 404u);
  // A second DELETE finds nothing, so it is 404 rather than another 204.
  EXPECT_EQ(server.remove("/v1/jobs/" + id).status, 404u);
  // The worker is free for the next job.
  const auto next = server.submit({job_file("minute.wav", read_bytes(audio.wav("minute.wav", one_minute()))),
                                   form_field("task", "transcribe")});
  EXPECT_EQ(server.wait_until_finished(next).at("status"), "succeeded");
  // Deleting a finished job removes it too.
  EXPECT_EQ(server.remove("/v1/jobs/" + next).status, 204u);
  EXPECT_EQ(server.stored_jobs(), std::vector<std::string>{});
}

TEST(JobBounds, FullQueueAnswers429WithRetryAfter) {
  AudioFixtures audio;
  // A queue of one: the running job is not counted once it starts, so exactly one more job can
  // wait.
  JobsServer server({.extra_args = {"--chunk-seconds", "2", "--max-queued-jobs", "1"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto long_wav = read_bytes(audio.wav("long.wav", ten_minutes()));
  const auto running = server.submit({job_file("long.wav", long_wav), form_field("task", "transcribe")});
  // Waiting for "running" frees the queue's one place before the second submission takes it.
  server.wait_for(running, [](const json& r) { return r.at("status") == "running"; });
  const auto queued = server.submit({job_file("long.wav", long_wav), form_field("task", "transcribe")});
  EXPECT_EQ(server.job(queued).at("status"), "queued");

  auto refused = server.post("/v1/jobs", {job_file("long.wav", long_wav)});
  EXPECT_EQ(refused.status, 429u) << refused.body;
  EXPECT_FALSE(refused.header("Retry-After").empty());
  EXPECT_EQ(json::parse(refused.body).at("error").at("code"), "queue_full");
  // The refused upload was not stored: only the running job and the queued one are.
  EXPECT_EQ(server.stored_jobs().size(), 2u);

  // 409 names the status while a job is not finished.
  auto early = server.get("/v1/jobs/" + queued + "/result");
  EXPECT_EQ(early.status, 409u);
  EXPECT_NE(json::parse(early.body).at("error").at("message").get<std::string>().find("queued"), std::string::npos)
      << early.body;
  for (const auto& id : {queued, running}) EXPECT_EQ(server.remove("/v1/jobs/" + id).status, 204u);
}

TEST(JobBounds, LowFreeDiskAnswers507AndKeepsNothing) {
  AudioFixtures audio;
  // A free-space minimum far above what any disk here has, so every submission fails the check.
  JobsServer server({.extra_args = {"--min-free-disk", "1000000000000000000"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  auto refused = server.post("/v1/jobs", {job_file("minute.wav", read_bytes(audio.wav("m.wav", one_minute())))});
  EXPECT_EQ(refused.status, 507u) << refused.body;
  EXPECT_EQ(json::parse(refused.body).at("error").at("code"), "insufficient_storage");
  EXPECT_EQ(refused.header("retry-after"), "60");
  EXPECT_EQ(server.stored_jobs(), std::vector<std::string>{});
  // The refusal kept neither a job record nor any temp file.
  EXPECT_EQ(temp_entries(server), std::vector<std::string>{});
}

// A tmpfs of its own, unmounted with the object; mounted() is false where
// the test may not mount (it needs root).
class SmallDisk {
 public:
  // Mounts a tmpfs capped at `bytes` over the scratch directory; a failed mount, as for a process
  // without root, leaves mounted_ false and no mount to undo.
  explicit SmallDisk(std::uint64_t bytes) {
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH detaches the mount even if something under it is still busy.
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  bool mounted_ = false;
};

// Submissions racing for the last room on the data directory's disk: each
// passes the free-space check before the others' uploads land, and the ones
// that find the disk full while their upload is copied in are refused as the
// check would have refused them, 507 with Retry-After, with nothing kept.
TEST(JobBounds, LowFreeDiskRacingSubmissionsGet202Or507) {
  // 24 << 20 is 24 MiB of tmpfs, so with 1 MiB kept free there is room for three uploads of about
  // 6 MiB, but not six.
  SmallDisk disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  AudioFixtures audio;
  // About 6 MiB each: three fit, six do not.
  const auto wav = read_bytes(audio.wav("long.wav", {.seconds = 190.0, .sample_bursts = {loud_encoder_frames(20, 6)}}));
  // With the data directory and the embedded store both on the small disk, uploads and the store's
  // own file compete for its space; one worker leaves most accepted jobs waiting.
  JobsServer server({.extra_args = {"--min-free-disk", "1048576", "--job-workers", "1"},
                     .data_dir = disk.path() / "data",
                     .embedded_store = true});
  ASSERT_TRUE(server.ready()) << server.errors();
  std::vector<std::future<HttpReply>> racing;
  // Six concurrent uploads, so several pass the free-space check before any of them has landed on
  // disk.
  for (int i = 0; i < 6; ++i)
    racing.push_back(std::async(std::launch::async, [&] {
      return server.post("/v1/jobs", {job_file("long.wav", wav), form_field("task", "transcribe")});
    }));
  std::size_t accepted = 0, refused = 0;
  for (auto& reply : racing) {
    const auto answer = reply.get();
    if (answer.status == 202u) {
      ++accepted;
      continue;
    }
    ++refused;
    EXPECT_EQ(answer.status, 507u) << answer.body;
    EXPECT_EQ(answer.header("retry-after"), "60") << answer.body;
  }
  // The exact split depends on timing, so the test only requires at least one accepted and at
  // least one refused.
  EXPECT_GE(accepted, 1u);
  EXPECT_GE(refused, 1u);
  // Each refused upload kept nothing: the stored jobs are exactly the accepted ones.
  EXPECT_EQ(server.stored_jobs().size(), accepted);
  EXPECT_TRUE(eventually([&] { return temp_entries(server).empty(); }, 2s)) << temp_entries(server).size();
  // The split varies from run to run, so it is printed for whoever reads the log.
  std::cout << accepted << " accepted, " << refused << " refused\n";
}

TEST(JobRetention, FinishedJobsAreDeletedOnceTheirRetentionPassed) {
  AudioFixtures audio;
  JobsServer server({.extra_args = {"--job-retention", "1"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto id = server.submit({job_file("minute.wav", read_bytes(audio.wav("m.wav", one_minute()))),
                                 form_field("task", "transcribe")});
  EXPECT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
  // After the retention passes, the record disappears first, and the stored files follow.
  EXPECT_TRUE(eventually([&] { return server.get("/v1/jobs/" + id).status == 404u; }, 5s));
  // The record goes first, then the files, outside the store's lock.
  EXPECT_TRUE(eventually([&] { return server.stored_jobs().empty(); }, 5s));
}

// A file name's bytes reach every store alike: bytes that are not UTF-8 are
// repaired as the answers repair them, and a NUL is replaced the same way,
// so the shared store neither refuses nor cuts such a name.
TEST(JobNames, NamesNotUtf8OrWithANulAreKeptAlikeOnEveryStore) {
  AudioFixtures audio;
  JobsServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto wav = read_bytes(audio.wav("m.wav", one_minute()));
  struct Case {
    std::string sent;
    std::string kept;
  };
  // Each of the two bytes that are not UTF-8 becomes its own three-byte replacement sequence in
  // the kept name.
  for (const auto& c : {Case{"bad\xFF\xFE.wav", "bad\xEF\xBF\xBD\xEF\xBF\xBD.wav"},
                        Case{std::string("nul\0x.wav", 9), "nul\xEF\xBF\xBDx.wav"}}) {
    const auto id = server.submit({job_file(c.sent, wav), form_field("task", "transcribe")});
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(server.job(id).at("file_name"), c.kept);
    const auto listed = json::parse(server.get("/v1/jobs").body).at("data");
    // Index 0 is this job, because the list is newest first and each case's job is deleted before
    // the next is submitted.
    EXPECT_EQ(listed.at(0).at("file_name"), c.kept);
    EXPECT_EQ(server.remove("/v1/jobs/" + id).status, 204u);
  }
}

TEST(JobIds, UnknownAndCraftedIdsAre404) {
  JobsServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  // A real id is 22 characters from a fixed alphabet; the cases vary the length, the characters,
  // and encoded path pieces.
  const std::vector<std::string> ids = {
      "AAAAAAAAAAAAAAAAAAAAAA",          // the right shape, no such job
      "..%2F..%2Fjobs.sqlite3",          // a path in disguise
      "..%2F..%2F..%2Fetc%2Fpasswd",
      "..",
      std::string(23, 'A'),              // one too long
      std::string(4000, 'A'),            // overlong
      "AAAAAAAAAAAAAAAAAAAAA$",          // outside the alphabet
      "AAAAAAAAAAAAAAAAAAAA.A",
      "AAAAAAAAAAAAAAAAAAAAA",           // one too short
  };
  for (const auto& id : ids) {
    // Every sub-route, including one that does not exist, must answer 404 with job_not_found for
    // an id that names no job.
    for (const std::string sub : {"", "/result", "/events", "/other"}) {
      // The trace keeps the first 40 characters so that the 4000-character id does not flood the
      // output.
      SCOPED_TRACE(id.substr(0, 40) + sub);
      auto reply = server.get("/v1/jobs/" + id + sub);
      EXPECT_EQ(reply.status, 404u);
      if (reply.status == 404u) {
        EXPECT_EQ(json::parse(reply.body).at("error").at("code"), "job_not_found");
      }
    }
    EXPECT_EQ(server.remove("/v1/jobs/" + id).status, 404u);
  }
  // Still answering; the embedded store's file is where it was.
  EXPECT_EQ(server.get("/v1/jobs").status, 200u);
  // Only the embedded store keeps its file in the data directory, so the file check applies only
  // there.
  if (!server.shared_store()) {
    EXPECT_TRUE(std::filesystem::exists(server.data_dir() / "jobs.sqlite3"));
  }
}

TEST(JobRequests, UnknownValuesAreNamed) {
  AudioFixtures audio;
  JobsServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto wav = read_bytes(audio.wav("m.wav", one_minute()));

  auto bad_task = server.post("/v1/jobs", {job_file("m.wav", wav), form_field("task", "translate")});
  ASSERT_EQ(bad_task.status, 400u);
  const auto error = json::parse(bad_task.body).at("error");
  EXPECT_EQ(error.at("param"), "task");
  // The message quotes the value, names the parameter and lists every allowed task.
  EXPECT_EQ(error.at("message"), "Invalid value 'translate' for 'task': allowed values are transcribe, diarize, inference");
  // A refused submission keeps no job and no temp file.
  EXPECT_EQ(server.stored_jobs(), std::vector<std::string>{});
  EXPECT_EQ(temp_entries(server), std::vector<std::string>{});

  auto no_file = server.post("/v1/jobs", {form_field("task", "transcribe")});
  EXPECT_EQ(no_file.status, 400u);
  EXPECT_EQ(json::parse(no_file.body).at("error").at("code"), "missing_file");

  const auto id = server.submit({job_file("m.wav", wav), form_field("task", "diarize")});
  ASSERT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
  // A diarize job's only result format is json, so srt is refused by name.
  auto bad_format = server.get("/v1/jobs/" + id + "/result?format=srt");
  EXPECT_EQ(bad_format.status, 400u);
  EXPECT_EQ(json::parse(bad_format.body).at("error").at("message"),
            "Invalid value 'srt' for 'format': allowed values are json");
  // An unknown status, limits of 0 and 101 on each side of the accepted range, and a limit that is
  // not a number are all 400.
  for (const std::string query : {"status=done", "limit=0", "limit=101", "limit=x"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(server.get("/v1/jobs?" + query).status, 400u);
  }
  auto put = HttpClient(server.port()).request("PUT", "/v1/jobs/" + id);
  EXPECT_EQ(put.status, 405u);
  // Allow lists the methods this job route accepts.
  EXPECT_EQ(put.header("Allow"), "GET, HEAD, DELETE");
}

TEST(JobList, NewestFirstInPagesAndByStatus) {
  AudioFixtures audio;
  JobsServer server;
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const auto wav = read_bytes(audio.wav("m.wav", one_minute()));
  std::vector<std::string> ids;
  // Three jobs, submitted in order: ids[0] is the oldest and ids[2] the newest.
  for (int i = 0; i < 3; ++i) ids.push_back(server.submit({job_file("m.wav", wav), form_field("task", "transcribe")}));
  for (const auto& id : ids) server.wait_until_finished(id);

  const auto first = json::parse(server.get("/v1/jobs?limit=2").body);
  EXPECT_EQ(first.at("object"), "list");
  ASSERT_EQ(first.at("data").size(), 2u);
  // Newest first: a limit of 2 gives ids[2], then ids[1].
  EXPECT_EQ(first.at("data")[0].at("id"), ids[2]);
  EXPECT_EQ(first.at("data")[1].at("id"), ids[1]);
  EXPECT_EQ(first.at("has_more"), true);
  // last_id is the page's final id, used as the `after` cursor for the next page.
  EXPECT_EQ(first.at("last_id"), ids[1]);
  const auto rest = json::parse(server.get("/v1/jobs?limit=2&after=" + ids[1]).body);
  ASSERT_EQ(rest.at("data").size(), 1u);
  EXPECT_EQ(rest.at("data")[0].at("id"), ids[0]);
  // The second page holds only the oldest job, so has_more is false.
  EXPECT_EQ(rest.at("has_more"), false);
  EXPECT_EQ(json::parse(server.get("/v1/jobs?status=succeeded").body).at("data").size(), 3u);
  EXPECT_EQ(json::parse(server.get("/v1/jobs?status=queued").body).at("data").size(), 0u);
}

TEST(JobStartup, UnusableDataDirectoryIsNamed) {
  ScratchDir dir;
  std::ofstream(dir.path() / "file") << "not a directory";
  // The data directory is meant to sit under a regular file, so it cannot be created.
  const auto data = (dir.path() / "file" / "data").string();
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--data-dir", data}});
  // Startup fails with exit code 1, and stderr names the path it could not use.
  EXPECT_EQ(server.wait_for_exit(), 1);
  EXPECT_NE(server.stderr_text().find(data), std::string::npos) << server.stderr_text();
}

}  // namespace
}  // namespace orvella::testing
