#pragma once
// The job endpoints' black-box tests: the real binary with the generated
// models and the real ffmpeg on a data directory that may outlive one server
// (restart tests start a second server on it), and helpers for jobs. The
// same tests run on the embedded store and, when the test process asks for
// it (tests/support/jobs_databases.h), on the shared PostgreSQL store, where
// a data directory stands for a database of its own.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/jobs_databases.h"
#include "tests/support/model_server.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {

// Timing figures vary from run to run (and a resumed run counts only its own
// part); every other byte of an answer is compared.
inline std::string mask_run_timings(const std::string& json) {
  static const std::regex timing(
      R"re("(load_time|transcription_time|total_time|analysis_duration_seconds|total_analysis_time)":[^,}]+)re");
  return std::regex_replace(json, timing, R"("$1":T)");
}

struct JobsServerSetup {
  std::vector<std::string> extra_args{};
  // The data directory; a fresh one of the server's own when empty.
  std::filesystem::path data_dir{};
  std::string log_filter = "info";
  // The embedded store even when the process runs the jobs on the shared one.
  bool embedded_store = false;
  std::vector<std::pair<std::string, std::string>> env{};
};

// The lease of a server on the shared store: a restarted server takes a
// killed run's job over once it has run out, so a short one keeps restarts
// prompt.
inline constexpr std::chrono::seconds SHARED_STORE_LEASE{2};

// The shared server fixture on a data directory, with job helpers.
class JobsServer : public ModelServer {
 public:
  using Setup = JobsServerSetup;

  JobsServer() : JobsServer(Setup{}) {}
  explicit JobsServer(Setup setup) : JobsServer(on_store(std::move(setup))) {}

  // Whether the server keeps its jobs in the shared store.
  bool shared_store() const { return !database_.empty(); }

  // The jobs of which the store keeps anything (record, upload, chunks,
  // answers), by id in order: the job directories of the embedded store, the
  // jobs with rows in the shared one.
  std::vector<std::string> stored_jobs() const {
    std::vector<std::string> ids;
    if (shared_store()) {
      std::istringstream rows(JobsDatabases::of_this_process().server().psql(
          database_,
          "SELECT id FROM orvella_jobs UNION SELECT job_id FROM orvella_job_chunks"
          " UNION SELECT job_id FROM orvella_job_blobs"));
      for (std::string id; std::getline(rows, id);)
        if (!id.empty()) ids.push_back(id);
    } else {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "jobs", ec))
        ids.push_back(entry.path().filename().string());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The names of what the store keeps for the job `id`: the files of its
  // directory in the embedded store, its blobs in the shared one.
  std::set<std::string> stored_files(const std::string& id) const {
    std::set<std::string> names;
    if (shared_store()) {
      std::istringstream rows(JobsDatabases::of_this_process().server().psql(
          database_, "SELECT DISTINCT name FROM orvella_job_blobs WHERE job_id = '" + id + "'"));
      for (std::string name; std::getline(rows, name);)
        if (!name.empty()) names.insert(name);
    } else {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "jobs" / id, ec))
        names.insert(entry.path().filename().string());
    }
    return names;
  }

  // POST /v1/jobs; the id of the accepted job (empty, with a test failure, otherwise).
  std::string submit(const std::vector<FormPart>& parts) {
    auto reply = post("/v1/jobs", parts);
    EXPECT_EQ(reply.status, 202u) << reply.body;
    if (reply.status != 202u) return {};
    return nlohmann::json::parse(reply.body).at("id").get<std::string>();
  }

  nlohmann::json job(const std::string& id) {
    auto reply = get("/v1/jobs/" + id);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200u ? nlohmann::json::parse(reply.body) : nlohmann::json{};
  }

  // Polls the job until `done` holds for its record; the last record read.
  template <class Done>
  nlohmann::json wait_for(const std::string& id, Done done, std::chrono::milliseconds timeout = std::chrono::minutes(3),
                          std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto record = job(id);
      if (record.is_null() || done(record) || std::chrono::steady_clock::now() > deadline) return record;
      std::this_thread::sleep_for(pause);
    }
  }
  nlohmann::json wait_until_finished(const std::string& id) {
    return wait_for(id, [](const nlohmann::json& r) {
      const auto status = r.at("status").get<std::string>();
      return status == "succeeded" || status == "failed" || status == "canceled";
    });
  }

  // The process ids of the server's child processes (FFmpeg).
  std::vector<pid_t> children() const {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(
             "/proc/" + std::to_string(pid()) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
  }

 private:
  struct OnStore {
    ModelServer::Setup setup;
    std::string database{};  // empty: the embedded store
  };

  explicit JobsServer(OnStore on) : ModelServer(std::move(on.setup)), database_(std::move(on.database)) {}

  // The server's options for the store the process runs the jobs on. A test
  // that names a store or a lease itself keeps them.
  static OnStore on_store(Setup setup) {
    OnStore on{.setup = {.extra_args = std::move(setup.extra_args),
                         .env = std::move(setup.env),
                         .log_filter = std::move(setup.log_filter),
                         .data_dir = setup.data_dir}};
    auto& args = on.setup.extra_args;
    const auto names = [&args](const char* option) {
      return std::find(args.begin(), args.end(), option) != args.end();
    };
    if (setup.embedded_store || names("--jobs-db") || !JobsDatabases::wanted()) return on;
    auto& databases = JobsDatabases::of_this_process();
    const auto placed = databases.for_data_dir(setup.data_dir);
    on.database = placed.name;
    args.insert(args.begin(), {"--jobs-db", databases.server().uri(placed.name)});
    if (!names("--job-lease")) args.insert(args.end(), {"--job-lease", std::to_string(SHARED_STORE_LEASE.count())});
    // A server starting again on the jobs of one killed just before: until
    // the killed run's lease has run out the store cannot tell its job from
    // one a live replica is running, and would start the queued jobs first.
    // The embedded store releases an earlier process's leases when it opens;
    // waiting out the lease here makes the restart the same.
    if (placed.seen_before) std::this_thread::sleep_for(SHARED_STORE_LEASE + std::chrono::milliseconds(250));
    return on;
  }

  std::string database_;
};

inline FormPart job_file(std::string name, std::string content) {
  return {.name = "file", .filename = std::move(name), .content = std::move(content), .content_type = "audio/wav"};
}


// Forty seconds with speech in several of its 2-second chunks: the recording
// the resume tests interrupt.
inline WavSpec forty_second_talk() {
  return {.seconds = 40.0,
          .sample_bursts = {loud_encoder_frames(4, 6), loud_encoder_frames(60, 3), loud_encoder_frames(130, 6),
                            loud_encoder_frames(260, 4), loud_encoder_frames(400, 6)}};
}

// Ten minutes: cut into 2-second chunks it keeps a worker busy for a while.
inline WavSpec ten_minutes() {
  return {.seconds = 600.0, .sample_bursts = {loud_encoder_frames(20, 6), loud_encoder_frames(7000, 6)}};
}

// Exact 2-second cuts: the resume tests count on the number of chunks.
inline const std::vector<std::string> TWO_SECOND_CHUNKS = {"--chunk-seconds", "2", "--chunk-at-silence=false"};

// A word-timed transcription job of `wav`.
inline std::vector<FormPart> transcription_job(const std::string& wav) {
  return {job_file("talk.wav", wav), form_field("task", "transcribe"), form_field("word_timestamps", "true")};
}

// The chunk numbers of the job's log lines that end with `ending`:
// "Job <id>: chunk <n>/<total> <ending>".
inline std::set<int> chunk_lines(const std::string& log, const std::string& id, const std::string& ending) {
  std::set<int> numbers;
  const std::regex line("Job " + id + ": chunk ([0-9]+)/[0-9]+ " + ending);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    numbers.insert(std::stoi((*it)[1]));
  return numbers;
}

// A finished job's answers as JSON and as SRT.
struct JobAnswers {
  std::string json;
  std::string srt;
};

inline JobAnswers job_answers(JobsServer& server, const std::string& id) {
  return {server.get("/v1/jobs/" + id + "/result").body, server.get("/v1/jobs/" + id + "/result?format=srt").body};
}

// The answers of transcription_job(wav) on one server with the embedded store
// that is never interrupted.
inline JobAnswers uninterrupted_answers(const std::string& wav) {
  JobsServer server({.extra_args = TWO_SECOND_CHUNKS, .embedded_store = true});
  EXPECT_TRUE(server.ready()) << server.errors();
  const auto id = server.submit(transcription_job(wav));
  EXPECT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
  return job_answers(server, id);
}

// Every byte of the job's answers on `server` but the timings is `expected`'s.
inline void expect_answers_as(JobsServer& server, const std::string& id, const JobAnswers& expected) {
  const auto answers = job_answers(server, id);
  EXPECT_EQ(mask_run_timings(answers.json), mask_run_timings(expected.json)) << id;
  EXPECT_EQ(answers.srt, expected.srt) << id;
}

// A server killed (SIGKILL) while it ran a job of forty_second_talk(): the
// job, and the chunks it had recognised.
struct KilledRun {
  std::string id;
  std::set<int> recognised;
};

// Starts a server, submits transcription_job(wav) and kills the server once
// the job's first chunk is recognised, before its last one is.
//   KilledRun killed;
//   ASSERT_NO_FATAL_FAILURE(kill_after_first_chunk(setup, wav, killed));
inline void kill_after_first_chunk(JobsServer::Setup setup, const std::string& wav, KilledRun& killed) {
  JobsServer server(std::move(setup));
  ASSERT_TRUE(server.ready()) << server.errors();
  killed.id = server.submit(transcription_job(wav));
  ASSERT_FALSE(killed.id.empty());
  ASSERT_TRUE(server.process().wait_for_stdout("Job " + killed.id + ": chunk 1/20 recognised", std::chrono::seconds(60)))
      << server.log();
  server.process().kill();
  killed.recognised = chunk_lines(server.log(), killed.id, "recognised");
  ASSERT_LT(killed.recognised.size(), 20u) << "the job ended before the kill";
}

// The run that took the killed one's job over used every chunk the killed
// one had recognised and recognised none of them again. The chunks it kept.
inline std::set<int> expect_no_chunk_recognised_twice(const JobsServer& server, const KilledRun& killed) {
  const auto kept = chunk_lines(server.log(), killed.id, "was recognised by an earlier run, not recognised again");
  for (int chunk : killed.recognised) EXPECT_TRUE(kept.count(chunk)) << chunk;
  for (int chunk : chunk_lines(server.log(), killed.id, "recognised")) EXPECT_FALSE(kept.count(chunk)) << chunk;
  return kept;
}

}  // namespace orvella::testing
