// Start-up of the real binary: settings, exit statuses, start-up lines, log
// line format and filter.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/http_client.h"
#include "tests/support/log_line.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

namespace fs = std::filesystem;

// Splits on '\n' with getline. A final line without a newline is kept, a trailing '\r' stays in
// the line, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One refused setting: its command-line arguments, its environment, and text that stderr must
// contain.
struct BadSetting {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string stderr_mentions;
};

// Every setting below must make the process exit with status 2, before any start-up line reaches
// stdout.
TEST(ShellStartup, BadSettingsExitWithStatus2) {
  // Ports must be plain digits in 0-65535, so a sign is refused with the exact message. Device
  // names are case-sensitive, and the message lists the accepted names. LOAD_TRANSCRIPTION_MODEL=1
  // is refused. Any option given twice is refused, even as a short and a long spelling, or a long
  // and an alias. A missing value, an unknown option and a positional word are also refused.
  const BadSetting cases[] = {
      {"port too large", {"--port", "65536"}, {}, "--port"},
      {"negative port", {"--port=-1"}, {}, "--port"},
      {"port from environment", {}, {{"PORT", "65536"}}, "--port"},
      {"port not a number", {"--port", "80a"}, {}, "--port"},
      {"signed port", {"--port", "+80"}, {}, "--port: invalid port '+80': expected a number in 0-65535"},
      {"upper-case device", {"--transcription-device", "CUDA"}, {}, "coreml"},
      {"device from environment", {}, {{"DIARIZATION_DEVICE", "gpu"}}, "directml"},
      {"pre-load variable 1", {}, {{"LOAD_TRANSCRIPTION_MODEL", "1"}}, "LOAD_TRANSCRIPTION_MODEL"},
      {"repeated option", {"--host", "127.0.0.1", "--host", "::1"}, {}, "--host"},
      {"repeated via short and long", {"-d", "a", "--model-dir", "b"}, {}, "--model-dir"},
      {"repeated flag", {"--ltm", "--load-transcription-model"}, {}, "--load-transcription-model"},
      {"missing value", {"--port"}, {}, "--port"},
      {"unknown option", {"--verbose"}, {}, "--verbose"},
      {"positional argument", {"serve"}, {}, "serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case's own arguments are passed, so the harness adds no port option that could mask
    // or trigger a refusal.
    ServerProcess server({.args = c.args, .env = c.env, .add_port_argument = false});
    EXPECT_EQ(server.wait_for_exit(), 2);
    EXPECT_NE(server.stderr_text().find(c.stderr_mentions), std::string::npos) << server.stderr_text();
    // Without "Starting" on stdout, the refusal happened before start-up.
    EXPECT_EQ(server.stdout_text().find("Starting"), std::string::npos);
  }
}

TEST(ShellStartup, HelpExitsWithZero) {
  // Both spellings print help on stdout and exit 0.
  for (const char* option : {"--help", "-h"}) {
    ServerProcess server({.args = {option}, .add_port_argument = false});
    EXPECT_EQ(server.wait_for_exit(), 0);
    auto help = server.stdout_text();
    for (const char* text : {"Orvella API Server", "--ffmpeg", "-d,--model-dir", "--host", "--port",
                             "--transcription-device", "--diarization-device", "--load-transcription-model,--ltm",
                             "LOAD_TRANSCRIPTION_MODEL", "CUDA: not in this build's ONNX Runtime; the CPU, with a warning",
                             "Directory the models are read from", "needed for every upload"})
      EXPECT_NE(help.find(text), std::string::npos) << text;
    // The old wording must be gone from the model-directory description.
    EXPECT_EQ(help.find("store models"), std::string::npos) << help;
#if !defined(__APPLE__)
    // Builds other than Apple's must not mention "Linux/Windows" in the help.
    EXPECT_EQ(help.find("Linux/Windows"), std::string::npos) << help;
#endif
  }
}

TEST(ShellStartup, VersionNamesTheReleaseTheCommitAndTheRuntime) {
  ServerProcess server({.args = {"--version"}, .add_port_argument = false});
  EXPECT_EQ(server.wait_for_exit(), 0);
  const auto out = server.stdout_text();
  // With std::regex's default grammar, ^ and $ anchor the whole output. The output must be exactly
  // two lines: the release with either a 12-hex-digit commit (optionally "-modified") or
  // "unknown", then the ONNX Runtime version.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(^orvella 0\.0\.3 \(commit ([0-9a-f]{12}(-modified)?|unknown)\)\nONNX Runtime 1\.\d+\.\d+\n$)")))
      << out;
  EXPECT_EQ(server.stderr_text(), "");
}

// A mistyped option is refused with the one it was probably meant as; one
// far from every option gets no guess.
TEST(ShellStartup, MistypedOptionGetsASuggestion) {
  struct Case {
    std::vector<std::string> args;
    std::string suggestion;  // empty: none
  };
  // Each typo is one swapped or missing letter from a real option, including a typo given with
  // "=value". "--colour" is far from every option and gets no guess.
  const Case cases[] = {
      {{"--prot", "8080"}, "--prot: did you mean --port?\n"},
      {{"--model-dri=/srv/models"}, "--model-dri: did you mean --model-dir?\n"},
      {{"--chunk-second", "60"}, "--chunk-second: did you mean --chunk-seconds?\n"},
      {{"--verison"}, "--verison: did you mean --version?\n"},
      {{"--colour"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ServerProcess server({.args = c.args, .add_port_argument = false});
    EXPECT_EQ(server.wait_for_exit(), 2);
    const auto err = server.stderr_text();
    if (c.suggestion.empty()) {
      EXPECT_EQ(err.find("did you mean"), std::string::npos) << err;
    } else {
      // The suggestion must be followed directly by the hint to run --help.
      EXPECT_NE(err.find(c.suggestion + "Run with --help for more information."), std::string::npos) << err;
    }
  }
}

TEST(ShellStartup, FlagWinsOverEnvironmentWhichWinsOverDefault) {
  auto env_port = pick_free_port();
  auto flag_port = pick_free_port();
  {
    // Both the flag and PORT are set. .port tells the harness which port to wait on, since it adds
    // no port of its own. HOST comes from the environment.
    ServerProcess server({.args = {"--port", std::to_string(flag_port)},
                          .env = {{"PORT", std::to_string(env_port)}, {"HOST", "127.0.0.1"}},
                          .port = flag_port,
                          .add_port_argument = false});
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
    EXPECT_TRUE(server.wait_for_stdout("Starting Orvella API server on 127.0.0.1:" + std::to_string(flag_port)));
  }
  {
    // With only PORT set, the announced host falls back to 0.0.0.0.
    ServerProcess server({.env = {{"PORT", std::to_string(env_port)}}, .port = env_port, .add_port_argument = false});
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
    EXPECT_TRUE(server.wait_for_stdout("Starting Orvella API server on 0.0.0.0:" + std::to_string(env_port)));
  }
}

// The port is taken before anything else: a busy one ends the start before
// anything is announced, loaded or created.
TEST(ShellStartup, PortInUseExitsWithStatus1BeforeAnythingStarts) {
  // The first server holds the port that the second one is then given.
  ServerProcess first({.args = {"--host", "127.0.0.1"}});
  ASSERT_TRUE(first.wait_until_ready()) << first.stderr_text();
  ScratchDir scratch;
  const auto data_dir = scratch.path() / "data";
  // Every other setting here would visibly act if reached: a missing model directory, a data
  // directory to create, and model preloading.
  ServerProcess second({.args = {"--host", "127.0.0.1", "-d", "/no/such/models", "--data-dir", data_dir.string(),
                                 "--load-transcription-model"},
                        .port = first.port()});
  // Status 1, silence on stdout and no data directory prove that the bind failed before any of
  // them.
  EXPECT_EQ(second.wait_for_exit(), 1);
  EXPECT_EQ(second.stdout_text(), "");
  EXPECT_FALSE(std::filesystem::exists(data_dir));
  // Which address could not be bound, and why.
  EXPECT_EQ(second.stderr_text(),
            "Error: cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": address already in use\n");
}

TEST(ShellStartup, UnresolvableHostExitsWithStatus1) {
  // A name under the reserved .invalid domain never resolves, so listening fails at resolution.
  ServerProcess server({.args = {"--host", "host.invalid"}});
  EXPECT_EQ(server.wait_for_exit(), 1);
  // Found before anything starts (only the settings' warning of an open server precedes it).
  EXPECT_EQ(server.stdout_text().find("Starting"), std::string::npos) << server.stdout_text();
  EXPECT_EQ(server.stdout_text().find("Model directory"), std::string::npos) << server.stdout_text();
  // The message begins with the host as given, followed by the port.
  EXPECT_EQ(server.stderr_text().rfind("Error: cannot listen on host.invalid:", 0), 0u) << server.stderr_text();
}

// The status line of GET /health at `host`, reached through each address the
// name resolves to until one answers (empty when none does within 30 s).
std::string health_status_line(const std::string& host, std::uint16_t port) {
  namespace asio = boost::asio;
  // Each attempt builds a new io_context and socket, so a failed connect leaves no state behind.
  // The loop retries until the server listens or 30 s pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // The error_code overloads are used, so a failure returns an error instead of throwing and the
    // loop can retry.
    const auto addresses = asio::ip::tcp::resolver(io).resolve(host, std::to_string(port), ec);
    // Tries each resolved endpoint in order until one connects.
    if (!ec) asio::connect(socket, addresses, ec);
    if (!ec) {
      asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), ec);
      asio::streambuf reply;
      // Reads at least up to the first CRLF; any extra bytes in the buffer are ignored.
      if (!ec) asio::read_until(socket, reply, "\r\n", ec);
      if (!ec) {
        std::string line;
        // getline stops at '\n', so the '\r' of the CRLF stays in the line, e.g. "HTTP/1.1 200
        // OK\r". std::ws skips leading whitespace.
        std::getline(std::istream(&reply) >> std::ws, line);
        return line;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// localhost is whichever loopback address the system lists first (::1 on a
// machine whose hosts file names it), so the check goes by the name too.
TEST(ShellStartup, LocalhostIsResolved) {
  // There is no wait_until_ready here: health_status_line itself retries until the server answers.
  ServerProcess server({.args = {"--host", "localhost"}});
  EXPECT_EQ(health_status_line("localhost", server.port()), "HTTP/1.1 200 OK\r") << server.stderr_text();
}

TEST(ShellStartup, LogLinesHaveTheDocumentedFormat) {
  ServerProcess server({.args = {"--host", "127.0.0.1"}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  // "Model directory" is the last start-up line, so all start-up lines are present once it
  // appears.
  ASSERT_TRUE(server.wait_for_stdout("Model directory"));
  std::vector<std::string> server_lines;
  // Every stdout line must parse, come from a target starting with "orvella", and carry no span,
  // since no request is running.
  for (const auto& line : lines_of(server.stdout_text())) {
    auto parsed = parse_log_line(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->target.rfind("orvella", 0), 0u) << line;
    EXPECT_EQ(parsed->span, "") << line;
    // The level keeps its padding space, so the first entry reads " INFO Starting …".
    if (parsed->target == "orvella::server") server_lines.push_back(parsed->level + " " + parsed->text);
  }
  // The start-up lines of this module are the last ones before serving.
  ASSERT_EQ(server_lines.size(), 2u) << server.stdout_text();
  EXPECT_EQ(server_lines[0], " INFO Starting Orvella API server on 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server_lines[1].rfind(" INFO Model directory: ", 0), 0u);
  // The same two lines must also be the final two lines on stdout.
  auto lines = lines_of(server.stdout_text());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("Starting Orvella API server"), std::string::npos);
  EXPECT_NE(lines.back().find("Model directory"), std::string::npos);
}

TEST(ShellStartup, ColourUnlessNoColorIsNonEmpty) {
  // NO_COLOR is set but empty, which must still give colour; "\x1b[" is the start of an escape
  // sequence.
  ServerProcess server({.args = {"--host", "127.0.0.1"}, .env = {{"NO_COLOR", ""}}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  ASSERT_TRUE(server.wait_for_stdout("Model directory"));
  EXPECT_NE(server.stdout_text().find("\x1b["), std::string::npos);
}

TEST(ShellStartup, DebugFilterShowsTheRequestSpan) {
  // Debug is enabled only for the server target, which shows its per-request span.
  ServerProcess server({.args = {"--host", "127.0.0.1"}, .env = {{"ORVELLA_LOG", "info,orvella::server=debug"}}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  // The encoded newline must stay encoded in the span's uri, so the log line is not split.
  const auto reply = HttpClient(server.port()).get("/health?x=%0a");
  EXPECT_EQ(reply.status, 200);
  const std::string reply_id = reply.header("X-Request-Id");
  ASSERT_TRUE(server.wait_for_stdout("finished processing request"));
  const std::string span = "DEBUG request{method=GET uri=/health?x=%0a version=HTTP/1.1}: orvella::server: ";
  auto out = server.stdout_text();
  // The request id closes each line and equals the id in the answer's header.
  const std::string id = " request_id=" + reply_id;
  EXPECT_NE(out.find(span + "started processing request" + id + "\n"), std::string::npos) << out;
  // mask_latency turns the measured number into N, so the finish line can be compared exactly.
  EXPECT_NE(mask_latency(out).find(span + "finished processing request latency=N ms status=200" + id + "\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("response failed"), std::string::npos);
}

TEST(ShellStartup, UnparsableFilterFallsBackToTheDefault) {
  // A filter that cannot be parsed still lets the server start at the default level: the INFO
  // start line is printed and no DEBUG line appears.
  ServerProcess server({.args = {"--host", "127.0.0.1"}, .env = {{"ORVELLA_LOG", "very=loud,,="}}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  EXPECT_EQ(HttpClient(server.port()).get("/health").status, 200);
  ASSERT_TRUE(server.wait_for_stdout("Model directory"));
  auto out = server.stdout_text();
  EXPECT_NE(out.find(" INFO orvella::server: Starting Orvella API server"), std::string::npos) << out;
  EXPECT_EQ(out.find("DEBUG"), std::string::npos) << out;
}

TEST(ShellStartup, ModelDirectoryIsCanonicalWhenItExists) {
  // A directory per process id keeps concurrent runs apart.
  auto root = fs::temp_directory_path() / ("orvella-shell-" + std::to_string(::getpid()));
  fs::create_directories(root / "real" / "models");
  fs::create_directory_symlink(root / "real", root / "link");
  {
    // The relative path, with its trailing slash and through the symlink, is resolved against the
    // working directory.
    ServerProcess server({.args = {"--host", "127.0.0.1", "-d", "link/models/"}, .working_directory = root});
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
    // An existing directory is printed canonical: symlink resolved, no trailing slash.
    EXPECT_TRUE(server.wait_for_stdout("Model directory: " + fs::canonical(root / "real" / "models").string() + "\n"))
        << server.stdout_text();
  }
  {
    // A missing path is printed exactly as given, without "..", being folded, and nothing is
    // created for it.
    ServerProcess server({.args = {"--host", "127.0.0.1", "--model-dir", "missing/../models"}, .working_directory = root});
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
    EXPECT_TRUE(server.wait_for_stdout("Model directory: missing/../models\n")) << server.stdout_text();
    EXPECT_FALSE(fs::exists(root / "missing"));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace orvella::testing
