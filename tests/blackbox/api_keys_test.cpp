// API keys on the real binary: every route outside the public few answers
// 401 without a key or with a wrong one (OpenAI's error shape under /v1),
// the right key passes, keys come from the command line, API_KEYS and a key
// file that SIGHUP re-reads, no key ever reaches the log (not even one sent
// in the query string), /metrics is open
// only with --metrics-public, and an open server on a non-loopback address
// warns at start-up.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/multipart.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* KEY = "sk-orvella-test-Key.0123456789";
constexpr const char* OTHER_KEY = "second-key_abcdef";
constexpr const char* WRONG_KEY = "sk-orvella-test-Key.0123456789x";

Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

ServerOptions keyed(std::vector<std::string> extra = {}, std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS};
  args.insert(args.end(), extra.begin(), extra.end());
  return {.args = std::move(args), .env = std::move(env)};
}

HttpReply send(std::uint16_t port, std::string_view method, std::string_view target, const Headers& headers = {}) {
  HttpClient client(port);
  if (method == "POST") {
    auto form = multipart_body({{.name = "file", .filename = "a.wav", .content = "RIFF"}});
    return client.request(method, target, form.body, form.content_type(), headers);
  }
  return client.request(method, target, {}, {}, headers);
}

struct Route {
  const char* method;
  const char* target;
};

// Every route that needs a key, and paths no route serves (yet): whatever is
// added later is protected the same way.
const Route PROTECTED[] = {
    {"POST", "/transcribe"},
    {"POST", "/diarize"},
    {"POST", "/inference"},
    {"POST", "/v1/audio/transcriptions"},
    {"POST", "/v1/audio/translations"},
    {"GET", "/v1/models"},
    {"GET", "/v1/models/nvidia%2Fparakeet-tdt-0.6b-v3-onnx"},
    {"GET", "/metrics"},
    {"GET", "/v1/jobs"},
    {"POST", "/v1/jobs"},
    {"GET", "/no-such-path"},
    {"DELETE", "/transcribe"},
};

void expect_unauthorized(const HttpReply& reply, std::string_view target, bool key_sent) {
  EXPECT_EQ(reply.status, 401u) << target << ": " << reply.body;
  EXPECT_EQ(reply.header("WWW-Authenticate"), key_sent ? "Bearer error=\"invalid_token\"" : "Bearer") << target;
  EXPECT_EQ(reply.header("Content-Type"), "application/json") << target;
  const auto body = Json::parse(reply.body);
  if (std::string_view(target).starts_with("/v1/")) {
    EXPECT_EQ(body["error"]["type"], "invalid_request_error") << target;
    EXPECT_EQ(body["error"]["code"], "invalid_api_key") << target;
    EXPECT_TRUE(body["error"]["param"].is_null()) << target;
  } else {
    EXPECT_EQ(body["error"], "Unauthorized") << target;
  }
  EXPECT_EQ(reply.body.find(WRONG_KEY), std::string::npos);
}

TEST(ApiKeys, EveryProtectedRouteRefusesMissingAndWrongKeys) {
  ServerProcess server(keyed({"--api-key", KEY}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  for (const auto& route : PROTECTED) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    expect_unauthorized(send(server.port(), route.method, route.target), route.target, false);
    expect_unauthorized(send(server.port(), route.method, route.target, bearer(WRONG_KEY)), route.target, true);
    // A key under another scheme, or a prefix of the key, is no key.
    expect_unauthorized(send(server.port(), route.method, route.target, {{"Authorization", std::string("Basic ") + KEY}}),
                        route.target, true);
    expect_unauthorized(send(server.port(), route.method, route.target, bearer(std::string(KEY).substr(0, 10))),
                        route.target, true);
  }
}

TEST(ApiKeys, TheRightKeyPassesAndPublicPathsNeedNone) {
  ServerProcess server(keyed({"--api-key", OTHER_KEY, "--api-key", KEY}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  const std::uint16_t port = server.port();
  // Past the check, each route answers as it would on an open server.
  EXPECT_EQ(send(port, "GET", "/v1/models", bearer(KEY)).status, 200u);
  EXPECT_EQ(send(port, "GET", "/v1/models", {{"Authorization", std::string("bearer  ") + OTHER_KEY}}).status, 200u);
  EXPECT_EQ(send(port, "GET", "/metrics", bearer(KEY)).status, 200u);
  EXPECT_EQ(send(port, "GET", "/no-such-path", bearer(KEY)).status, 404u);
  EXPECT_EQ(send(port, "DELETE", "/transcribe", bearer(KEY)).status, 405u);
  // No FFmpeg: the upload is read and then fails for that, not for the key.
  EXPECT_NE(send(port, "POST", "/transcribe", bearer(KEY)).status, 401u);

  for (const char* path : {"/", "/health", "/health?x=1", "/ready", "/ui", "/ui/", "/ui/app.js", "/ui/style.css"}) {
    const auto reply = send(port, "GET", path);
    EXPECT_NE(reply.status, 401u) << path;
    EXPECT_FALSE(reply.has_header("WWW-Authenticate")) << path;
  }
  EXPECT_EQ(send(port, "HEAD", "/health").status, 200u);
}

TEST(ApiKeys, KeysFromTheEnvironmentAndNeverInTheLog) {
  ScratchDir dir;
  const auto file = dir.path() / "keys";
  std::ofstream(file) << "# comment line\n\n  file-key-ABC  \r\n";
  ServerProcess server(keyed({"--api-keys-file", file.string()},
                             {{"API_KEYS", std::string(KEY) + ", " + OTHER_KEY}, {"ORVELLA_LOG", "trace"}}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  for (const std::string key : {KEY, OTHER_KEY, "file-key-ABC"})
    EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer(key)).status, 200u) << key;
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("# comment line")).status, 401u);
  EXPECT_EQ(send(server.port(), "POST", "/v1/audio/transcriptions", bearer(WRONG_KEY)).status, 401u);
  EXPECT_EQ(send(server.port(), "POST", "/transcribe", bearer(KEY)).status, 400u);
  // A key in the query string is no key, and the DEBUG line's uri= shows it redacted.
  EXPECT_EQ(send(server.port(), "GET", std::string("/v1/models?api_key=") + KEY).status, 401u);
  EXPECT_EQ(send(server.port(), "GET", std::string("/v1/jobs?limit=5&API_KEY=") + OTHER_KEY, bearer(KEY)).status, 200u);
  ASSERT_TRUE(server.wait_for_stdout("uri=/v1/jobs?limit=5&API_KEY=REDACTED")) << server.stdout_text();
  ASSERT_TRUE(server.wait_for_stdout("finished processing request"));
  EXPECT_NE(server.stdout_text().find("API keys required (3 keys)"), std::string::npos) << server.stdout_text();

  const std::string output = server.stdout_text() + server.stderr_text();
  for (const std::string secret : {KEY, OTHER_KEY, WRONG_KEY, "file-key-ABC", "sk-orvella", "Bearer"})
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in:\n" << output;
}

TEST(ApiKeys, SighupRereadsTheKeyFile) {
  ScratchDir dir;
  const auto file = dir.path() / "keys";
  std::ofstream(file) << "first-key\n";
  ServerProcess server(keyed({"--api-keys-file", file.string()}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("first-key")).status, 200u);
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("second-key")).status, 401u);

  std::ofstream(file) << "second-key\nthird-key\n";
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.wait_for_stdout("API keys reloaded (2 keys)")) << server.stdout_text();
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("first-key")).status, 401u);
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("second-key")).status, 200u);
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("third-key")).status, 200u);

  // A file that cannot be read keeps the keys in force; the server lives on.
  std::filesystem::remove(file);
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.wait_for_stdout("API key reload failed, keeping the previous keys")) << server.stdout_text();
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("second-key")).status, 200u);
  // An emptied file locks everyone out rather than opening the server.
  std::ofstream(file) << "\n";
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(server.wait_for_stdout("API keys reloaded (0 keys)")) << server.stdout_text();
  EXPECT_EQ(send(server.port(), "GET", "/v1/models", bearer("second-key")).status, 401u);
  EXPECT_EQ(send(server.port(), "GET", "/health").status, 200u);
  EXPECT_TRUE(server.running());
}

TEST(ApiKeys, UnreadableKeyFileIsABadSetting) {
  ServerProcess server(keyed({"--api-keys-file", "/nonexistent/orvella-keys"}));
  EXPECT_EQ(server.wait_for_exit(), 2);
  EXPECT_NE(server.stderr_text().find("cannot read the API key file /nonexistent/orvella-keys"), std::string::npos)
      << server.stderr_text();
}

TEST(ApiKeys, MetricsArePublicOnlyWhenAsked) {
  ServerProcess server(keyed({"--api-key", KEY, "--metrics-public"}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  EXPECT_EQ(send(server.port(), "GET", "/metrics").status, 200u);
  EXPECT_EQ(send(server.port(), "GET", "/v1/models").status, 401u);
}

TEST(ApiKeys, AnOpenServerWarnsWhenReachableFromOtherHosts) {
  // A non-loopback address that is no local one: the warning comes before
  // the bind, which then fails, so no test server listens beyond loopback.
  ServerProcess outside({.args = {"--host", "192.0.2.1", "-d", ORVELLA_TEST_MODELS}});
  EXPECT_EQ(outside.wait_for_exit(), 1);
  EXPECT_NE(outside.stdout_text().find(" WARN orvella::access: No API keys set: anyone who can reach 192.0.2.1 may "
                                       "use this server"),
            std::string::npos)
      << outside.stdout_text();

  for (const char* host : {"127.0.0.1"}) {
    ServerProcess server({.args = {"--host", host, "-d", ORVELLA_TEST_MODELS}});
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
    ASSERT_TRUE(server.wait_for_stdout("Starting Orvella API server"));
    EXPECT_EQ(server.stdout_text().find("No API keys set"), std::string::npos) << host << "\n" << server.stdout_text();
    // Open: no key needed.
    EXPECT_EQ(send(server.port(), "GET", "/v1/models").status, 200u);
  }
}

}  // namespace
}  // namespace orvella::testing
