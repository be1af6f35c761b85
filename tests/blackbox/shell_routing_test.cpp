// Routing, health, not-found, 405 and connection handling of the real binary.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

// Compared byte for byte with the answers to GET "/" and "/health"; the HEAD test also uses its
// size as the expected Content-Length.
const std::string HEALTH_BODY = R"({"status":"healthy","service":"Orvella API by Brindlewick","version":"0.0.3"})";
// The same exact JSON comes back for every unknown path, whatever the method.
const std::string NOT_FOUND_BODY = R"({"error":"Not Found","message":"The requested endpoint does not exist"})";

// All tests in the suite share one server process, started once before the first test and stopped
// after the last. Tests that send bad or odd input therefore end by checking that /health still
// answers.
class ShellRouting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Bound to loopback only; tests reach it through port().
    server_ = std::make_unique<ServerProcess>(ServerOptions{.args = {"--host", "127.0.0.1"}});
    ASSERT_TRUE(server_->wait_until_ready()) << server_->stderr_text();
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::uint16_t port() { return server_->port(); }

  static std::unique_ptr<ServerProcess> server_;
};
std::unique_ptr<ServerProcess> ShellRouting::server_;

// One row of the routing table: the expected status, and the exact body, which is empty for 405.
struct Exchange {
  std::string method;
  std::string target;
  unsigned status;
  std::string body;
};

TEST_F(ShellRouting, AnswersByPathAndMethod) {
  // Only "/" and "/health" are routes. The query string is ignored, but the path is matched
  // exactly, so a trailing slash or a change of case gives 404. An unknown path is 404 under any
  // method; a known path with another method is 405, with or without a query.
  const Exchange cases[] = {
      {"GET", "/", 200, HEALTH_BODY},
      {"GET", "/health", 200, HEALTH_BODY},
      {"GET", "/health?verbose=1", 200, HEALTH_BODY},
      {"GET", "/healthz", 404, NOT_FOUND_BODY},
      {"GET", "/health/", 404, NOT_FOUND_BODY},
      {"GET", "/HEALTH", 404, NOT_FOUND_BODY},
      {"POST", "/upload", 404, NOT_FOUND_BODY},
      {"DELETE", "/nothing/here?x=1", 404, NOT_FOUND_BODY},
      {"POST", "/health", 405, ""},
      {"PUT", "/", 405, ""},
      {"DELETE", "/health?verbose=1", 405, ""},
  };
  HttpClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Every request except GET carries a body that no route reads, so 404 and 405 answers are also
    // given with an unread body pending.
    auto reply = client.request(c.method, c.target, c.method == "GET" ? "" : "payload", "text/plain");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // 405 answers have no body, so only the zero length is checked; every other answer is JSON.
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Content-Length"), "0");
    } else {
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
    }
  }
}

TEST_F(ShellRouting, HeadGetsTheHealthHeadWithoutBody) {
  HttpClient client(port());
  auto reply = client.request("HEAD", "/health");
  EXPECT_EQ(reply.status, 200);
  // The length is that of the GET body (HEALTH_BODY.size()), although no body bytes follow.
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(HEALTH_BODY.size()));
  EXPECT_EQ(reply.body, "");
}

TEST_F(ShellRouting, KeepAliveReusesOneConnectionAcrossBodies) {
  HttpClient client(port(), {.keep_alive = true});
  EXPECT_EQ(client.get("/health").body, HEALTH_BODY);
  // A body nobody reads is discarded so that the next request parses cleanly.
  EXPECT_EQ(client.post("/upload", std::string(200 * 1024, 'x'), "application/octet-stream").status, 404);
  EXPECT_EQ(client.post("/health", "ignored", "text/plain").status, 405);
  auto last = client.get("/");
  EXPECT_EQ(last.body, HEALTH_BODY);
  // After two discarded bodies the last answer still offers keep-alive, and the client never
  // reconnected.
  EXPECT_TRUE(last.keep_alive);
  EXPECT_EQ(client.connections_opened(), 1);
}

// An 8 MiB body is not drained: the full 404 answer still arrives, but the server refuses
// keep-alive. The next request needs a second connection, hence the count of 2.
TEST_F(ShellRouting, OversizedUnreadBodyClosesAfterACompleteAnswer) {
  HttpClient client(port(), {.keep_alive = true});
  auto reply = client.post("/upload", std::string(8 * 1024 * 1024, 'x'), "application/octet-stream");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, NOT_FOUND_BODY);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(client.get("/health").status, 200);
  EXPECT_EQ(client.connections_opened(), 2);
}

TEST_F(ShellRouting, ChunkedAndPipelinedRequestsOnOneConnection) {
  // A chunked POST ("hello", 5 bytes, then the zero chunk) and a GET in one write. The GET asks
  // for close, so the server ends the connection and raw_exchange returns with both answers.
  std::string two_requests =
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  auto received = raw_exchange(port(), two_requests);
  auto first = received.find("HTTP/1.1 404 Not Found");
  auto second = received.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << received;
  ASSERT_NE(second, std::string::npos) << received;
  // Answers must come in request order.
  EXPECT_LT(first, second);
  EXPECT_NE(received.find(HEALTH_BODY), std::string::npos);
}

TEST_F(ShellRouting, UnreadBodyAfterExpectContinueEndsTheConnection) {
  // The client waits for "100 Continue" before sending; nobody asks for the
  // body, so the answer comes without it and the connection is not reused.
  auto received = raw_exchange(
      port(), "POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // rfind at position 0 tests that the reply starts with this status line.
  EXPECT_EQ(received.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << received;
  EXPECT_NE(received.find("Connection: close"), std::string::npos) << received;
  // No interim answer was sent, since the body was never asked for.
  EXPECT_EQ(received.find("100 Continue"), std::string::npos);
}

TEST_F(ShellRouting, MalformedRequestGets400AndTheServerStaysUp) {
  auto received = raw_exchange(port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << received;
  HttpClient client(port());
  // A fresh connection shows that the process survived the bad request.
  EXPECT_EQ(client.get("/health").status, 200);
}

// A body whose length cannot be known from its transfer coding is refused
// with the connection: the bytes after the head would otherwise be read as a
// next request (here a smuggled GET).
TEST_F(ShellRouting, TransferCodingNotEndingInChunkedGets400AndCloses) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Codings tried: identity, gzip, chunked followed by gzip, a name that only contains "chunked",
  // and chunked and gzip given in two separate headers.
  for (const std::string codings : {"Transfer-Encoding: identity\r\n", "Transfer-Encoding: gzip\r\n",
                                    "Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding: xchunked\r\n",
                                    "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"}) {
    const std::string request = "POST /transcribe HTTP/1.1\r\nHost: x\r\n" + codings +
                                "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
    const auto received = raw_exchange(port(), request);
    EXPECT_EQ(received.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << codings << received;
    EXPECT_NE(received.find("Connection: close"), std::string::npos) << codings << received;
    // Any status line after the first means the smuggled GET was answered as a request of its own.
    EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << "a second answer for " << codings << received;
  }
  HttpClient client(port());
  EXPECT_EQ(client.get("/health").status, 200);
}

TEST_F(ShellRouting, ManyConcurrentClients) {
  // 16 threads, each sending 50 requests on its own keep-alive connection, give 800 answers that
  // must all equal the health body. The counter is atomic because all threads increment it.
  constexpr int CLIENTS = 16;
  constexpr int REQUESTS = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&] {
      HttpClient client(port(), {.keep_alive = true});
      for (int r = 0; r < REQUESTS; ++r)
        if (client.get("/health").body == HEALTH_BODY) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), CLIENTS * REQUESTS);
}

}  // namespace
}  // namespace orvella::testing
