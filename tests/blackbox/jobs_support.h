#pragma once
// The job endpoints' black-box tests: the real binary with the generated
// models and the real ffmpeg on a data directory that may outlive one server
// (restart tests start a second server on it), and helpers for jobs.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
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
};

class JobsServer {
 public:
  using Setup = JobsServerSetup;

  JobsServer() : JobsServer(Setup{}) {}
  explicit JobsServer(Setup setup) {
    data_dir_ = setup.data_dir.empty() ? own_data_.path() / "data" : setup.data_dir;
    ServerOptions options;
    options.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--ffmpeg", SYSTEM_FFMPEG,
                    "--data-dir", data_dir_.string()};
    options.args.insert(options.args.end(), setup.extra_args.begin(), setup.extra_args.end());
    options.env = {{"TMPDIR", tmp_.path().string()}, {"ORVELLA_LOG", setup.log_filter}};
    process_ = std::make_unique<ServerProcess>(options);
  }

  bool ready() { return process_->wait_until_ready(); }
  ServerProcess& process() { return *process_; }
  std::uint16_t port() const { return process_->port(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& temp_dir() const { return tmp_.path(); }
  std::string log() const { return process_->stdout_text(); }

  HttpReply post(std::string_view target, const std::vector<FormPart>& parts) {
    auto form = multipart_body(parts);
    return HttpClient(port()).post(target, form.body, form.content_type());
  }
  HttpReply get(std::string_view target) { return HttpClient(port()).get(target); }
  HttpReply remove(std::string_view target) { return HttpClient(port()).request("DELETE", target); }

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
  nlohmann::json wait_for(const std::string& id, Done done, std::chrono::milliseconds timeout = std::chrono::minutes(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto record = job(id);
      if (record.is_null() || done(record) || std::chrono::steady_clock::now() > deadline) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
             "/proc/" + std::to_string(process_->pid()) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
  }

 private:
  ScratchDir tmp_;
  ScratchDir own_data_;
  std::filesystem::path data_dir_;
  std::unique_ptr<ServerProcess> process_;
};

inline FormPart job_file(std::string name, std::string content) {
  return {.name = "file", .filename = std::move(name), .content = std::move(content), .content_type = "audio/wav"};
}

inline FormPart job_field(std::string name, std::string value) {
  return {.name = std::move(name), .content = std::move(value)};
}

// Forty seconds with speech in several of its 2-second chunks: the recording
// the resume tests interrupt.
inline WavSpec forty_second_talk() {
  return {.seconds = 40.0,
          .sample_bursts = {loud_encoder_frames(4, 6), loud_encoder_frames(60, 3), loud_encoder_frames(130, 6),
                            loud_encoder_frames(260, 4), loud_encoder_frames(400, 6)}};
}

// Exact 2-second cuts: the resume tests count on the number of chunks.
inline const std::vector<std::string> TWO_SECOND_CHUNKS = {"--chunk-seconds", "2", "--chunk-at-silence=false"};

// A word-timed transcription job of `wav`.
inline std::vector<FormPart> transcription_job(const std::string& wav) {
  return {job_file("talk.wav", wav), job_field("task", "transcribe"), job_field("word_timestamps", "true")};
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
  JobsServer server({.extra_args = TWO_SECOND_CHUNKS});
  EXPECT_TRUE(server.ready()) << server.process().stderr_text();
  const auto id = server.submit(transcription_job(wav));
  EXPECT_EQ(server.wait_until_finished(id).at("status"), "succeeded");
  return job_answers(server, id);
}

}  // namespace orvella::testing
