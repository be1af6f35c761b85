// Cross-origin headers on the real binary: preflights from allowed origins
// answered at once (before the key check, which a preflight cannot pass),
// answers to allowed origins readable, nothing for other origins, and "*".
// (tests/node/cors_browser.test.mjs shows the same in a real browser.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/transcribe_support.h"
#include "tests/support/http_client.h"
#include "tests/support/model_server.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Two allowed origins with different schemes and ports; the key makes every non-public route
// refuse requests without a bearer token.
constexpr const char* ALLOWED = "http://127.0.0.1:8001";
constexpr const char* ALSO_ALLOWED = "https://app.example.com";
constexpr const char* KEY = "cors-test-key";

// Binds to loopback with the key, and adds one --cors-origin pair per origin; an empty list adds
// none.
ServerOptions with_origins(std::vector<std::string> origins) {
  std::vector<std::string> args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--api-key", KEY};
  for (auto& o : origins) args.insert(args.end(), {"--cors-origin", o});
  return {.args = std::move(args)};
}

// Sends OPTIONS as a browser would: Origin and Access-Control-Request headers but no
// Authorization. A 204 therefore shows the preflight was answered before the key check.
HttpReply preflight(std::uint16_t port, std::string_view origin, std::string_view target = "/v1/audio/transcriptions") {
  return HttpClient(port).request("OPTIONS", target, {}, {},
                                  {{"Origin", std::string(origin)},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "authorization, content-type"}});
}

// Each preflight echoes the requesting origin itself, not the whole list, for a transcription
// route, the legacy /inference route and a GET route alike.
TEST(Cors, PreflightFromAnAllowedOrigin) {
  ServerProcess server(with_origins({ALLOWED, ALSO_ALLOWED}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  for (const char* origin : {ALLOWED, ALSO_ALLOWED}) {
    for (const char* target : {"/v1/audio/transcriptions", "/inference", "/v1/models"}) {
      const auto reply = preflight(server.port(), origin, target);
      EXPECT_EQ(reply.status, 204u) << origin << " " << target;
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), origin);
      EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
      const auto headers = reply.header("Access-Control-Allow-Headers");
      EXPECT_NE(headers.find("Authorization"), std::string::npos);
      EXPECT_NE(headers.find("Content-Type"), std::string::npos);
      // Browsers may cache this preflight answer for 600 seconds.
      EXPECT_EQ(reply.header("Access-Control-Max-Age"), "600");
      // Vary: Origin is needed because the answer depends on which origin asked.
      EXPECT_EQ(reply.header("Vary"), "Origin");
      EXPECT_EQ(reply.body, "");
    }
  }
}

// Without Expose-Headers, a page could read the body but not X-Request-Id.
TEST(Cors, AnswersToAllowedOriginsOnlyAreReadable) {
  ServerProcess server(with_origins({ALLOWED}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  HttpClient client(server.port());
  const Headers allowed = {{"Origin", ALLOWED}, {"Authorization", std::string("Bearer ") + KEY}};
  auto models = client.request("GET", "/v1/models", {}, {}, allowed);
  EXPECT_EQ(models.status, 200u);
  EXPECT_EQ(models.header("Access-Control-Allow-Origin"), ALLOWED);
  EXPECT_EQ(models.header("Vary"), "Origin");
  EXPECT_EQ(models.header("Access-Control-Expose-Headers"), "X-Request-Id");
  // A refusal is readable too, so the page can tell the user why.
  auto refused = client.request("GET", "/v1/models", {}, {}, {{"Origin", ALLOWED}});
  // No Authorization is sent here, so the key check refuses the request, yet the CORS headers are
  // still added.
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), ALLOWED);

  // Other origins, including near misses of the allowed one.
  for (const char* origin : {"http://127.0.0.1:8002", "http://localhost:8001", "https://127.0.0.1:8001",
                             "http://127.0.0.1:8001/", "null"}) {
    // Near misses differ only in port, host name, scheme or a trailing slash, or are the literal
    // "null"; only an exact string match is allowed.
    SCOPED_TRACE(origin);
    const auto pre = preflight(server.port(), origin);
    // Without an allowed origin, OPTIONS is not treated as a preflight, so no 204 and no allow
    // headers come back.
    EXPECT_NE(pre.status, 204u);
    EXPECT_FALSE(pre.has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(pre.has_header("Access-Control-Allow-Methods"));
    const auto reply = client.request("GET", "/v1/models", {}, {},
                                      {{"Origin", origin}, {"Authorization", std::string("Bearer ") + KEY}});
    // The server still answers a keyed request from another origin, since only the browser
    // enforces CORS. Vary is still set because the answer would differ for an allowed origin.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin"));
    EXPECT_EQ(reply.header("Vary"), "Origin");
  }
  // Without an Origin (not a browser's cross-origin request) nothing changes.
  const auto plain = client.get("/health");
  // With no Origin header, neither the allow header nor Vary is added.
  EXPECT_FALSE(plain.has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(plain.has_header("Vary"));
}

// A streamed transcription is sent before the layers see the handler's
// answer; a page on an allowed origin must be able to read it all the same.
TEST(Cors, AStreamedAnswerIsReadableLikeAnyOther) {
  // The streamed answer goes through ModelServer with real models so that a transcription actually
  // runs.
  ModelServer server({.extra_args = {"--cors-origin", ALLOWED, "--cors-origin", ALSO_ALLOWED}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  AudioFixtures audio;
  const auto clip = read_bytes(audio.wav("clip.wav", two_sentences()));
  const auto form = multipart_body({file_part("clip.wav", clip), form_field("model", "any"), form_field("stream", "true")});
  // The same form goes to the allowed origin and to one outside the list; both get the full event
  // stream.
  for (const char* origin : {ALLOWED, "http://elsewhere.example"}) {
    const auto reply = HttpClient(server.port()).request("POST", "/v1/audio/transcriptions", form.body,
                                                         form.content_type(), {{"Origin", origin}});
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "text/event-stream; charset=utf-8") << origin;
    EXPECT_NE(reply.body.find("transcript.text.done"), std::string::npos) << reply.body;
    EXPECT_FALSE(reply.header("X-Request-Id").empty()) << origin;
    EXPECT_EQ(reply.header("Vary"), "Origin") << origin;
    if (std::string_view(origin) == ALLOWED) {
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), ALLOWED);
      EXPECT_EQ(reply.header("Access-Control-Expose-Headers"), "X-Request-Id");
    } else {
      // header() returns an empty string when the header is absent.
      EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "");
    }
  }
}

// With "*", the answer no longer depends on the origin, so Vary is left off.
TEST(Cors, AnyOriginWithAStar) {
  ServerProcess server(with_origins({"*"}));
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  const auto pre = preflight(server.port(), "http://anything.test:1234");
  EXPECT_EQ(pre.status, 204u);
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "*");
  const auto reply = HttpClient(server.port()).request("GET", "/health", {}, {}, {{"Origin", "http://x.test"}});
  EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(reply.has_header("Vary"));
}

// Without --cors-origin there is no preflight handling: OPTIONS on /transcribe falls through to
// routing and gets 405.
TEST(Cors, NoOriginIsAllowedByDefault) {
  ServerProcess server({.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS}});
  ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text();
  const auto pre = preflight(server.port(), ALLOWED, "/transcribe");
  EXPECT_EQ(pre.status, 405u);
  EXPECT_FALSE(pre.has_header("Access-Control-Allow-Origin"));
  const auto reply = HttpClient(server.port()).request("GET", "/health", {}, {}, {{"Origin", ALLOWED}});
  EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin"));
}

// Origins without a scheme, with a path, or with a scheme other than http/https stop the server
// with exit status 2. CORS_ORIGINS is checked entry by entry and names the bad one after trimming.
TEST(Cors, BadOriginsAreBadSettings) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--cors-origin", "127.0.0.1:8000"},
                                        std::vector<std::string>{"--cors-origin", "http://x.test/path"},
                                        std::vector<std::string>{"--cors-origin", "ftp://x.test"}}) {
    ServerProcess server({.args = args});
    EXPECT_EQ(server.wait_for_exit(), 2) << args[1];
    EXPECT_NE(server.stderr_text().find("invalid origin"), std::string::npos) << server.stderr_text();
  }
  ServerProcess from_env({.args = {}, .env = {{"CORS_ORIGINS", "http://ok.test, nope"}}});
  EXPECT_EQ(from_env.wait_for_exit(), 2);
  EXPECT_NE(from_env.stderr_text().find("CORS_ORIGINS: invalid origin 'nope'"), std::string::npos)
      << from_env.stderr_text();
}

}  // namespace
}  // namespace orvella::testing
