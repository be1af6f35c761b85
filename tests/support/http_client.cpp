/*
 * Implements a blocking HTTP/1.1 client on Boost.Beast by starting each asynchronous operation and
 * running the io_context until it finishes. request() builds the message, connects when no
 * connection is held, and lets Impl::exchange write it and parse the reply. A reused connection
 * that turns out to be dead is closed, and the exchange is repeated once on a fresh one.
 * raw_exchange skips HTTP framing and returns whatever bytes come back.
 */
#include "tests/support/http_client.h"

#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/text.h"

namespace orvella::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

// Runs the io_context until the started operation completes; the stream's
// own expiry turns a stalled server into an error.
void run(asio::io_context& io) {
  // run() returns once the io_context runs out of work and leaves it stopped, so it must be
  // restarted before each new operation.
  io.restart();
  io.run();
}

void check(const beast::error_code& ec, std::string_view what) {
  if (ec) throw std::runtime_error(std::string(what) + ": " + ec.message());
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::equals_ignoring_case(key, name)) return value;
  return {};
}

bool HttpReply::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (text::equals_ignoring_case(h.first, name)) return true;
  return false;
}

struct HttpClient::Impl {
  std::uint16_t port;
  HttpClientOptions options;
  asio::io_context io;
  std::unique_ptr<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  // Counts successful connects, as reported by connections_opened.
  int opened = 0;

  void connect() {
    stream = std::make_unique<beast::tcp_stream>(io);
    // Bytes left in the buffer belong to the previous connection and would corrupt the next parse.
    buffer.clear();
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address(options.host), port);
    stream->expires_after(options.timeout);
    stream->async_connect(endpoint, [&ec](beast::error_code e) { ec = e; });
    run(io);
    check(ec, "connect");
    ++opened;
  }

  void close() {
    if (!stream) return;
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->socket().close(ignored);
    stream.reset();
  }

  // One exchange on the current connection; false when a reused connection
  // turned out to be closed before anything came back.
  bool exchange(beast_http::request<beast_http::string_body>& request, HttpReply& reply, bool reused) {
    beast::error_code ec;
    stream->expires_after(options.timeout);
    beast_http::async_write(*stream, request, [&ec](beast::error_code e, std::size_t) { ec = e; });
    run(io);
    // A failed write on a kept-alive connection means the server closed it, so the caller
    // reconnects instead of throwing.
    if (ec && reused) return false;
    check(ec, "write request");

    // Interim answers ("100 Continue") are skipped.
    std::optional<beast_http::response_parser<beast_http::string_body>> parser;
    do {
      parser.emplace();
      // Lifts Beast's default body limit so that large replies are read whole.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // A HEAD reply carries headers such as Content-Length but no body, so the parser must not
      // wait for one.
      parser->skip(request.method() == beast_http::verb::head);
      stream->expires_after(options.timeout);
      beast_http::async_read(*stream, buffer, *parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
      run(io);
      if (ec && reused && (ec == beast_http::error::end_of_stream || ec == asio::error::connection_reset))
        return false;
      check(ec, "read response");
    } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);

    auto& response = parser->get();
    reply.status = response.result_int();
    reply.headers.clear();
    for (const auto& field : response) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = std::move(response.body());
    reply.keep_alive = response.keep_alive();
    return true;
  }
};

HttpClient::HttpClient(std::uint16_t port, HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->options = std::move(options);
}

HttpClient::~HttpClient() { impl_->close(); }

int HttpClient::connections_opened() const { return impl_->opened; }

HttpReply HttpClient::get(std::string_view target) { return request("GET", target); }

HttpReply HttpClient::post(std::string_view target, std::string body, std::string_view content_type) {
  return request("POST", target, std::move(body), content_type);
}

HttpReply HttpClient::request(std::string_view method, std::string_view target, std::string body,
                              std::string_view content_type,
                              const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  beast_http::request<beast_http::string_body> request;
  auto verb = beast_http::string_to_verb(method);
  if (verb == beast_http::verb::unknown) request.method_string(method);
  else request.method(verb);
  request.target(target);
  request.version(11);
  // HTTP/1.1 requires a Host header; this one names the host and port as given.
  request.set(beast_http::field::host, impl_->options.host + ":" + std::to_string(impl_->port));
  if (!content_type.empty()) request.set(beast_http::field::content_type, content_type);
  for (const auto& [name, value] : extra_headers) request.set(name, value);
  request.body() = std::move(body);
  // Sets the framing headers to match the body.
  request.prepare_payload();
  request.keep_alive(impl_->options.keep_alive);

  HttpReply reply;
  bool reused = impl_->stream != nullptr;
  if (!reused) impl_->connect();
  if (!impl_->exchange(request, reply, reused)) {
    impl_->close();
    impl_->connect();
    // The retry passes reused as false, so a second failure throws instead of looping.
    impl_->exchange(request, reply, false);
  }
  // Closes when either side does not keep the connection, so the next request connects anew.
  if (!impl_->options.keep_alive || !reply.keep_alive) impl_->close();
  return reply;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout,
                         std::size_t max_bytes, bool half_close) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&ec](beast::error_code e) { ec = e; });
  run(io);
  check(ec, "connect");
  asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), [&ec](beast::error_code e, std::size_t) { ec = e; });
  run(io);
  check(ec, "write");
  if (half_close) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::string received;
  std::array<char, 16 * 1024> chunk{};
  // The limit is checked before each read, so up to one 16 KiB chunk more than max_bytes can come
  // back.
  while (received.size() < max_bytes) {
    std::size_t got = 0;
    stream.async_read_some(asio::buffer(chunk), [&](beast::error_code e, std::size_t n) {
      ec = e;
      got = n;
    });
    run(io);
    // Bytes that arrive together with an error, such as end of stream or the deadline, are kept
    // before the loop ends.
    received.append(chunk.data(), got);
    if (ec) break;
  }
  return received;
}

}  // namespace orvella::testing
