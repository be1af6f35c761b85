// The HTTP server in-process with a test route table: request logging, body
// streaming through BodySource, blocking work and handler failures.

#include "src/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "src/app/handlers/json_response.h"
#include "src/http/runtime.h"
#include "tests/support/http_client.h"
#include "tests/support/log_line.h"
#include "tests/support/multipart.h"

namespace orvella::http {
namespace {

namespace asio = boost::asio;
using boost::beast::http::status;
using testing::HttpClient;

http::Response text(status code, std::string body) {
  http::Response response{code, 11};
  response.set(boost::beast::http::field::content_type, "text/plain");
  response.body() = std::move(body);
  return response;
}

http::Handler answer(status code) {
  return [code](http::RequestContext&) -> asio::awaitable<http::Response> { co_return text(code, "x"); };
}

// Reads the whole body in small pieces and answers with its size and a checksum.
asio::awaitable<http::Response> count_body(http::RequestContext& context) {
  std::vector<char> buffer(1000);
  std::size_t total = 0;
  unsigned long sum = 0;
  while (true) {
    auto got = co_await context.body.read_some(buffer);
    if (!got) co_return text(status::bad_request, "read failed: " + got.error());
    if (*got == 0) break;
    total += *got;
    for (std::size_t i = 0; i < *got; ++i) sum += static_cast<unsigned char>(buffer[i]);
  }
  co_return text(status::ok, std::to_string(total) + " " + std::to_string(sum));
}

asio::awaitable<http::Response> blocking_work(http::RequestContext& context) {
  log::write_in(context.span, log::Level::Info, "orvella::handlers::test", "inline work");
  auto worker = co_await run_blocking(context.blocking, [] {
    log::info("orvella::handlers::test", "pool work");
    return std::string("pooled");
  });
  co_return text(status::ok, worker);
}

// How the last /first-five request ended: 1 its client was seen leaving, 2
// it waited a second without that.
std::atomic<int> first_five_outcome{0};

// Reads the first five bytes of the body, says it reads no more (as the
// upload intake does once its form is complete), then works for up to a
// second unless its client leaves.
asio::awaitable<http::Response> first_five(http::RequestContext& context) {
  std::array<char, 5> buffer{};
  for (std::size_t got = 0; got < buffer.size();) {
    auto read = co_await context.body.read_some(std::span<char>(buffer.data() + got, buffer.size() - got));
    if (!read || *read == 0) co_return text(status::bad_request, "short body");
    got += *read;
  }
  context.body.finished_reading();
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 100 && !context.stop.stop_requested(); ++i) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  first_five_outcome = context.stop.stop_requested() ? 1 : 2;
  co_return text(status::ok, std::string(buffer.data(), buffer.size()));
}

// Starts its answer at once and sends it piece by piece (the empty piece
// sends nothing); what it returns afterwards is not sent. Without a stream
// (HTTP/1.0) it answers in one piece.
asio::awaitable<http::Response> live(http::RequestContext& context) {
  if (!context.stream) co_return text(status::ok, "whole");
  http::Response head{status::ok, 11};
  head.set(boost::beast::http::field::content_type, "text/event-stream");
  if (!co_await context.stream->start(std::move(head))) co_return text(status::ok, "");
  for (std::string piece : {"first ", "", "second"})
    if (!co_await context.stream->send(piece)) break;
  co_return text(status::ok, "ignored");
}

// Answers with a head whose body a producer writes once the answer has
// passed the layers.
asio::awaitable<http::Response> followed(http::RequestContext& context) {
  context.stream_body = [](http::ResponseStream& sink) -> asio::awaitable<void> {
    for (std::string piece : {"one ", "", "two"})
      if (!co_await sink.send(piece)) co_return;
  };
  http::Response head{status::ok, 11};
  head.set(boost::beast::http::field::content_type, "text/event-stream");
  co_return head;
}

// How the last endless stream ended: 1 a piece could not be sent, 2 all
// were sent (the client never left).
std::atomic<int> endless_outcome{0};

// Sends a piece every 10 ms, for five seconds at most, in either form.
asio::awaitable<void> tick_until_gone(std::function<asio::awaitable<bool>(std::string)> send) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    if (!co_await send("tick\n")) {
      endless_outcome = 1;
      co_return;
    }
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::use_awaitable);
  }
  endless_outcome = 2;
}

asio::awaitable<http::Response> endless_started(http::RequestContext& context) {
  co_await context.stream->start(http::Response{status::ok, 11});
  co_await tick_until_gone([&context](std::string piece) -> asio::awaitable<bool> {
    co_return co_await context.stream->send(piece);
  });
  co_return http::Response{};
}

asio::awaitable<http::Response> endless_followed(http::RequestContext& context) {
  context.stream_body = [](http::ResponseStream& sink) -> asio::awaitable<void> {
    co_await tick_until_gone([&sink](std::string piece) -> asio::awaitable<bool> {
      co_return co_await sink.send(piece);
    });
  };
  co_return http::Response{status::ok, 11};
}

// A server on 127.0.0.1 with an ephemeral port, served by two threads.
class InProcessServer {
 public:
  InProcessServer() : runtime_(2) {
    Router router(answer(status::not_found));
    router.get("/ok", answer(status::ok));
    router.get("/bad", answer(status::bad_request));
    router.get("/unavailable", answer(status::service_unavailable));
    router.get("/internal", answer(status::internal_server_error));
    router.get("/throws", [](http::RequestContext&) -> asio::awaitable<http::Response> {
      throw std::runtime_error("handler bug");
      co_return text(status::ok, "");
    });
    router.post("/count", count_body);
    router.get("/blocking", blocking_work);
    router.post("/first-five", first_five);
    router.get("/live", live);
    router.get("/followed", followed);
    router.get("/endless-started", endless_started);
    router.get("/endless-followed", endless_followed);
    // A layer that marks every answer that passes it.
    router.wrap([](http::RequestContext& context, const Router::Next& next) -> asio::awaitable<http::Response> {
      auto response = co_await next(context);
      response.set("X-Layer", "seen");
      co_return response;
    });

    auto acceptor = bind_listener(runtime_.io(), "127.0.0.1:0");
    if (!acceptor) throw std::runtime_error(acceptor.error().to_string());
    port_ = acceptor->local_endpoint().port();
    start_accepting(std::move(*acceptor), Service{std::make_shared<const Router>(std::move(router)), &runtime_.blocking()},
                    runtime_);
    thread_ = std::thread([this] { runtime_.run(); });
  }
  ~InProcessServer() {
    runtime_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Runtime runtime_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class Server : public ::testing::Test {
 protected:
  void SetUp() override { log::init(*log::Filter::parse(log::DEFAULT_FILTER), false); }
  void TearDown() override { log::init(*log::Filter::parse(log::DEFAULT_FILTER), false); }

  // Runs exchange with stdout captured and returns the log lines written.
  template <class F>
  std::vector<std::string> logged(const std::string& filter, F exchange) {
    log::init(*log::Filter::parse(filter), false);
    ::testing::internal::CaptureStdout();
    {
      InProcessServer server;
      exchange(server.port());
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Each line without its time stamp, latencies and request ids masked.
    static const std::regex request_id(" request_id=[A-Za-z0-9._-]+$");
    std::vector<std::string> lines;
    for (const auto& line : testing::split_lines(out)) {
      EXPECT_TRUE(testing::parse_log_line(line)) << line;
      const std::string masked = testing::mask_latency(line.size() > 28 ? line.substr(28) : line);
      lines.push_back(std::regex_replace(masked, request_id, " request_id=ID"));
    }
    return lines;
  }
};

TEST_F(Server, DefaultFilterLogsOnlyServerErrorsWithoutSpan) {
  auto lines = logged(std::string(log::DEFAULT_FILTER), [](std::uint16_t port) {
    HttpClient client(port);
    EXPECT_EQ(client.get("/ok").status, 200);
    EXPECT_EQ(client.get("/bad").status, 400);
    EXPECT_EQ(client.get("/missing").status, 404);
    EXPECT_EQ(client.get("/unavailable").status, 503);
    EXPECT_EQ(client.get("/internal").status, 500);
  });
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "ERROR orvella::server: response failed classification=Status code: 503 Service Unavailable latency=N ms "
                "request_id=ID",
                "ERROR orvella::server: response failed classification=Status code: 500 Internal Server Error latency=N ms "
                "request_id=ID",
            }));
}

TEST_F(Server, DebugFilterWrapsEachRequestInItsSpan) {
  auto lines = logged("info,orvella::server=debug", [](std::uint16_t port) {
    HttpClient client(port);
    EXPECT_EQ(client.get("/ok?q=1").status, 200);
    EXPECT_EQ(client.get("/internal").status, 500);
  });
  const std::string ok = "DEBUG request{method=GET uri=/ok?q=1 version=HTTP/1.1}: orvella::server: ";
  const std::string internal = "request{method=GET uri=/internal version=HTTP/1.1}: orvella::server: ";
  EXPECT_EQ(lines, (std::vector<std::string>{
                                        ok + "started processing request request_id=ID",
                                        ok + "finished processing request latency=N ms status=200 request_id=ID",
                                        "DEBUG " + internal + "started processing request request_id=ID",
                                        "DEBUG " + internal +
                                            "finished processing request latency=N ms status=500 request_id=ID",
                                        "ERROR " + internal +
                                            "response failed classification=Status code: 500 Internal Server Error "
                                            "latency=N ms request_id=ID",
                                    }));
}

TEST_F(Server, HandlerLinesCarryTheSpanButPoolWorkDoesNot) {
  auto lines = logged("debug", [](std::uint16_t port) { EXPECT_EQ(HttpClient(port).get("/blocking").body, "pooled"); });
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      " INFO request{method=GET uri=/blocking version=HTTP/1.1}: orvella::handlers::test: inline work "
                      "request_id=ID"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), " INFO orvella::handlers::test: pool work"), lines.end());
}

TEST_F(Server, ThrowingHandlerIsAnswered500AndTheServerGoesOn) {
  auto lines = logged(std::string(log::DEFAULT_FILTER), [](std::uint16_t port) {
    HttpClient client(port, {.keep_alive = true});
    auto reply = client.get("/throws");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(client.get("/ok").status, 200);
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("response failed classification=Status code: 500 Internal Server Error"),
            std::string::npos);
}

TEST(ServerBody, StreamsBodiesOfEveryFraming) {
  InProcessServer server;
  std::string big(3 * 1024 * 1024 + 7, '\0');
  unsigned long sum = 0;
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>(i * 31 + 7);
    sum += static_cast<unsigned char>(big[i]);
  }
  HttpClient client(server.port(), {.keep_alive = true});
  EXPECT_EQ(client.post("/count", big, "application/octet-stream").body,
            std::to_string(big.size()) + " " + std::to_string(sum));
  EXPECT_EQ(client.post("/count", "", "application/octet-stream").body, "0 0");
  auto with_continue = client.request("POST", "/count", "abc", "text/plain", {{"Expect", "100-continue"}});
  EXPECT_EQ(with_continue.body, "3 294");
  EXPECT_EQ(client.connections_opened(), 1);

  auto chunked = testing::raw_exchange(server.port(),
                                       "POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                       "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("\r\n\r\n5 495"), std::string::npos) << chunked;
  auto continued = testing::raw_exchange(server.port(),
                                         "POST /count HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                         "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  EXPECT_EQ(continued.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << continued;
}

// Once the handler has read what it wants, the rest of the body is the
// connection's: a client that leaves is noticed whatever the framing, and one
// that stays gets its answer and its next request served.
TEST(ServerBody, HandlerThatFinishedReadingLearnsTheClientLeftUnderEveryFraming) {
  InProcessServer server;
  const std::string head = "POST /first-five HTTP/1.1\r\nHost: x\r\n";
  const std::vector<std::pair<const char*, std::string>> requests = {
      {"Content-Length", head + "Content-Length: 11\r\n\r\nhello world"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
  };
  for (const auto& [framing, request] : requests) {
    SCOPED_TRACE(framing);
    // The client leaves without reading the answer.
    first_five_outcome = 0;
    {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(server.port());
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handler is at work
      ::close(fd);
    }
    for (int i = 0; i < 300 && first_five_outcome == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(first_five_outcome, 1) << "the handler did not learn that its client left";

    // The client stays: the answer, then the next request on the same connection.
    first_five_outcome = 0;
    const auto received =
        testing::raw_exchange(server.port(), request + "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(first_five_outcome, 2);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
    EXPECT_NE(received.find("\r\n\r\nhelloHTTP/1.1 200 OK\r\n"), std::string::npos) << received;
  }
}

TEST(ServerBody, BodyCutOffByTheClientIsAReadError) {
  InProcessServer server;
  auto reply = testing::raw_exchange(server.port(),
                                     "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly-this",
                                     std::chrono::seconds(10), 1 << 20, true);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_NE(reply.find("read failed: partial message"), std::string::npos) << reply;
}

// What was received with the Date header's value masked.
std::string without_date(std::string received) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(received, date, "\r\nDate: D\r\n");
}

// A stream the handler starts carries the handler's own head (the layers
// never see it) with the request id every answer carries, in chunks, and the
// connection serves the next request after it.
TEST(ServerStream, StartedByTheHandlerItIsChunkedAndTheConnectionStays) {
  InProcessServer server;
  const auto received = testing::raw_exchange(
      server.port(),
      "GET /live HTTP/1.1\r\nHost: x\r\nX-Request-Id: s-1\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string streamed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Request-Id: s-1\r\nDate: D\r\nCache-Control: no-cache\r\n"
      "X-Accel-Buffering: no\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n";
  const auto masked = without_date(received);
  EXPECT_EQ(masked.substr(0, streamed.size()), streamed) << received;
  EXPECT_EQ(masked.rfind("HTTP/1.1 200 OK\r\n", streamed.size()), streamed.size()) << received;
  EXPECT_TRUE(masked.ends_with("\r\n\r\nx")) << received;

  // Asked to close, the connection closes after the stream.
  EXPECT_EQ(without_date(testing::raw_exchange(server.port(),
                                                "GET /live HTTP/1.1\r\nHost: x\r\nX-Request-Id: s-2\r\nConnection: close\r\n\r\n"
                                                "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Request-Id: s-2\r\nDate: D\r\nCache-Control: no-cache\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst \r\n6\r\nsecond\r\n0\r\n\r\n");

  // An HTTP/1.0 client cannot take chunks: the pieces as they are, the body
  // ending where the connection closes (asked to stay open or not; the next
  // request is not served).
  for (const char* keep : {"", "Connection: keep-alive\r\n"}) {
    const auto old = testing::raw_exchange(
        server.port(), std::string("GET /live HTTP/1.0\r\nX-Request-Id: s-3\r\n") + keep + "\r\nGET /ok HTTP/1.0\r\n\r\n");
    EXPECT_EQ(without_date(old),
              "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nX-Request-Id: s-3\r\nDate: D\r\n"
              "Cache-Control: no-cache\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\nfirst second")
        << keep;
  }
}

// A body written after the answer: the head is the answer as the layers left
// it, with the request's id, and the connection closes after the body.
TEST(ServerStream, FollowingTheAnswerItCarriesTheLayersHeadersAndEndsTheConnection) {
  InProcessServer server;
  const auto received = testing::raw_exchange(server.port(), "GET /followed HTTP/1.1\r\nHost: x\r\nX-Request-Id: r-1\r\n\r\n"
                                                             "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(without_date(received),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Layer: seen\r\nX-Request-Id: r-1\r\nDate: D\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n4\r\none \r\n3\r\ntwo\r\n0\r\n\r\n");
  // To an HTTP/1.0 client without chunks, ended by the close.
  EXPECT_EQ(without_date(testing::raw_exchange(server.port(), "GET /followed HTTP/1.0\r\nX-Request-Id: r-0\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nX-Layer: seen\r\nX-Request-Id: r-0\r\nDate: D\r\n"
            "X-Accel-Buffering: no\r\nConnection: close\r\n\r\none two");

  // HEAD gets the head of an ordinary answer, and the connection stays.
  const auto head = testing::raw_exchange(server.port(), "HEAD /followed HTTP/1.1\r\nHost: x\r\nX-Request-Id: r-2\r\n\r\n"
                                                         "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string head_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Layer: seen\r\nX-Request-Id: r-2\r\nDate: D\r\n"
      "Content-Length: 0\r\n\r\n";
  const auto masked = without_date(head);
  EXPECT_EQ(masked.substr(0, head_answer.size()), head_answer) << head;
  EXPECT_TRUE(masked.ends_with("\r\n\r\nx")) << head;
}

// A client that leaves during a stream: the sender learns it from a send
// that fails, in either form; a stream the handler started says so in the log.
TEST_F(Server, StreamWhoseClientLeavesStopsSending) {
  for (const std::string path : {"/endless-started", "/endless-followed"}) {
    SCOPED_TRACE(path);
    endless_outcome = 0;
    auto lines = logged(std::string(log::DEFAULT_FILTER), [&path](std::uint16_t port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      std::array<char, 256> some{};
      ASSERT_GT(::recv(fd, some.data(), some.size(), 0), 0);  // the stream has begun
      ::close(fd);
      for (int i = 0; i < 300 && endless_outcome == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    EXPECT_EQ(endless_outcome, 1) << "the sender did not learn that its client left";
    const std::string ended_early =
        " INFO orvella::server: streamed answer ended early: the client went away method=GET uri=" + path +
        " request_id=ID";
    if (path == "/endless-started") {
      EXPECT_EQ(lines, std::vector<std::string>{ended_early});
    }
  }
}

TEST(ServerBind, ReportsTheErrorOfTheLastAddressTried) {
  asio::io_context io;
  auto first = bind_listener(io, "127.0.0.1:0");
  ASSERT_TRUE(first);
  auto port = first->local_endpoint().port();
  auto second = bind_listener(io, "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), fmt::format("cannot listen on 127.0.0.1:{}: address already in use", port));
  EXPECT_TRUE(bind_listener(io, "[::1]:0") || bind_listener(io, "::1:0").error().kind == ServeError::Kind::Os);
  auto unresolvable = bind_listener(io, "name.invalid:80");
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().to_string().rfind("cannot listen on name.invalid:80: failed to lookup address information: ", 0),
            0u);
}

}  // namespace
}  // namespace orvella::http
