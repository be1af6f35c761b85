#pragma once
// The real server with the generated models and the real ffmpeg, for the
// upload endpoints' black-box tests. Its temporary files go to a directory of
// its own, so a test can check that a request left nothing behind.
//
//   ModelServer server;                         // all models, ffmpeg
//   ASSERT_TRUE(server.ready()) << server.errors();
//   auto reply = server.post("/diarize", {{.name = "file", .filename = "a.wav", .content = wav}});
//   EXPECT_EQ(server.leftovers(), std::vector<std::string>{});

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {

// Where the machine's ffmpeg (and ffprobe beside it) is installed.
inline constexpr const char* SYSTEM_FFMPEG = "/usr/bin/ffmpeg";

class ModelServer {
 public:
  struct Setup {
    std::filesystem::path model_dir = ORVELLA_TEST_MODELS;
    bool with_ffmpeg = true;
    std::vector<std::string> extra_args{};
    std::vector<std::pair<std::string, std::string>> env{};
  };

  ModelServer() : ModelServer(Setup{}) {}
  explicit ModelServer(Setup setup);

  bool ready() { return process_.wait_until_ready(); }
  std::uint16_t port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  HttpReply post(std::string_view target, const std::vector<FormPart>& parts);

  std::string log() const { return process_.stdout_text(); }
  std::string errors() const { return process_.stderr_text(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return process_.wait_for_stdout(text, timeout);
  }
  // Everything in the server's temporary directory: the server and the
  // libraries it runs keep nothing there between requests.
  std::vector<std::string> leftovers() const;

 private:
  static ServerOptions options(const Setup& setup, const ScratchDir& tmp);

  ScratchDir tmp_;  // before process_: the server is started with its path
  ServerProcess process_;
};

}  // namespace orvella::testing
