#pragma once
// A small synchronous HTTP/1.1 client for black-box tests (Boost.Beast).
//
//   HttpClient client(server.port());
//   HttpReply reply = client.get("/health");
//   EXPECT_EQ(reply.status, 200);
//   auto form = multipart_body({{"file", "talk.wav", bytes}});
//   reply = client.post("/transcribe", form.body, form.content_type());
//
// By default each request uses a fresh connection with "Connection: close".
// With keep_alive, the connection stays open between requests and is reused
// while the server allows it (reconnecting transparently otherwise);
// connections_opened() tells how many were needed. Every exchange has a
// deadline (timeout); a transport failure or a timeout throws
// std::runtime_error.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvella::testing {

struct HttpReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in received order, names as sent
  std::string body;
  bool keep_alive = false;  // the server left the connection open

  // The first header with this name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpClientOptions {
  std::string host = "127.0.0.1";
  bool keep_alive = false;
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpReply get(std::string_view target);
  HttpReply post(std::string_view target, std::string body, std::string_view content_type);
  // Any method (e.g. "HEAD", "PUT", "DELETE"); empty content_type sends none.
  HttpReply request(std::string_view method, std::string_view target, std::string body = {},
                    std::string_view content_type = {},
                    const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

  int connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends bytes exactly as given on a new connection, then reads until the
// server closes it (or the timeout passes, or max_bytes arrived) and returns
// everything received. For malformed or hand-framed requests. With
// half_close, the sending side is shut down after the bytes, so the server
// sees the end of the stream (a request cut off mid-body, say).
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10),
                         std::size_t max_bytes = 1 << 20, bool half_close = false);

}  // namespace orvella::testing
