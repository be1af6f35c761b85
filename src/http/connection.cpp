#include "src/http/connection.h"

#include <array>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "src/http/disconnect_watch.h"
#include "src/http/log_target.h"
#include "src/http/request_id.h"
#include "src/http/request_framing.h"
#include "src/http/socket_deadline.h"
#include "src/http/websocket.h"

namespace orvella::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using Parser = beast_http::request_parser<beast_http::buffer_body>;

constexpr std::string_view CONTINUE_LINE = "HTTP/1.1 100 Continue\r\n\r\n";
// Beast reads at most the buffer's free capacity (but at least 512 bytes and
// at most 64 KiB) per call; after the header that capacity is small, so a
// streamed body would arrive 512 bytes per system call without this room.
constexpr std::size_t BODY_READ_BYTES = 64 * 1024;
constexpr std::chrono::seconds LINGER_TIME{2};

std::string version_text(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// The path part of a request target: origin form "/a/b?q" gives "/a/b",
// absolute form "http://host/a?q" gives "/a".
std::string path_of(std::string_view target) {
  auto scheme = target.find("://");
  if (!target.empty() && target.front() != '/' && scheme != std::string_view::npos) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// The Date header, formatted at most once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::array<char, 64> text{};
    std::size_t n = std::strftime(text.data(), text.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(text.data(), n);
    cached_second = now;
  }
  return cached;
}

bool expects_continue(const Parser& parser) {
  const auto& request = parser.get();
  if (request.version() < 11) return false;
  auto it = request.find(beast_http::field::expect);
  return it != request.end() && text::equals_ignoring_case(it->value(), "100-continue");
}

class ParserBodySource final : public BodySource {
 public:
  ParserBodySource(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, SocketDeadline& deadline,
                   std::chrono::seconds idle_timeout, DisconnectWatch& watch)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        deadline_(deadline),
        idle_timeout_(idle_timeout),
        continue_pending_(expects_continue(parser)),
        watch_(watch),
        drained_signal_(socket.get_executor()) {}

  // The rest of the body is read and dropped in the background, up to
  // MAX_DRAIN_BYTES, while the handler works; once it has ended the client is
  // watched for leaving. The end of the stream while reading it means the
  // client left. (A Content-Length body usually ends with the form; a
  // chunked one still has its last chunk to come.)
  void finished_reading() override {
    if (draining_ || continue_pending_) return;
    if (parser_.is_done() || error_) {
      watch_.arm();
      return;
    }
    draining_ = true;
    drained_signal_.expires_at(std::chrono::steady_clock::time_point::max());
    asio::co_spawn(socket_.get_executor(), drain_rest(), [this](std::exception_ptr) {
      draining_ = false;
      drained_signal_.cancel();
    });
  }

  // Ends the background reading of finished_reading, if any, and waits until
  // it has let go of the socket and the parser.
  asio::awaitable<void> settle() {
    if (!draining_) co_return;
    stop_draining_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
    while (draining_) co_await drained_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Result<std::size_t, std::string>> read_some(std::span<char> out) override {
    auto got = co_await read_body(out);
    // The whole body is in: from now on the client only waits for the answer.
    if (got && parser_.is_done()) watch_.arm();
    co_return got;
  }

 private:
  asio::awaitable<Result<std::size_t, std::string>> read_body(std::span<char> out) {
    if (error_) co_return fail(*error_);
    if (parser_.is_done() || out.empty()) co_return std::size_t{0};
    if (continue_pending_) {
      // The client waits for this before sending the body.
      continue_pending_ = false;
      boost::system::error_code ec;
      deadline_.arm(idle_timeout_);
      co_await asio::async_write(socket_, asio::buffer(CONTINUE_LINE.data(), CONTINUE_LINE.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      deadline_.disarm();
      if (ec) co_return fail(remember(ec));
    }
    if (buffer_.capacity() < BODY_READ_BYTES) buffer_.reserve(BODY_READ_BYTES);
    while (true) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      boost::system::error_code ec;
      // A body that sends nothing for the idle timeout ends the request.
      deadline_.arm(idle_timeout_);
      co_await beast_http::async_read_some(socket_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      deadline_.disarm();
      std::size_t got = out.size() - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      parser_.get().body().size = 0;
      if (ec == beast_http::error::need_buffer) ec = {};
      if (ec) {
        remember(ec);
        if (got > 0) co_return got;
        co_return fail(*error_);
      }
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

 public:
  // The client sent "Expect: 100-continue" and no one asked for the body, so
  // it may or may not send it: the connection cannot be reused safely.
  bool body_withheld() const { return continue_pending_ && !parser_.is_done(); }
  bool failed() const { return error_.has_value(); }
  bool timed_out() const noexcept override { return timed_out_; }

  // Reads and drops the rest of the body, up to limit bytes (counting what
  // the background reading dropped). True when the body ended within the limit.
  asio::awaitable<bool> discard_rest(std::size_t limit) {
    std::array<char, 16 * 1024> scratch{};
    std::size_t total = drained_;
    while (!parser_.is_done()) {
      if (error_ || total > limit) co_return false;
      auto got = co_await read_some(scratch);
      if (!got) co_return false;
      total += *got;
    }
    co_return true;
  }

 private:
  std::string remember(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted && deadline_.expired()) {
      timed_out_ = true;
      error_ = fmt::format("no request data received for {} seconds", idle_timeout_.count());
    } else {
      error_ = ec.message();
    }
    return *error_;
  }

  asio::awaitable<void> drain_rest() {
    std::array<char, 16 * 1024> scratch{};
    while (!parser_.is_done() && drained_ <= MAX_DRAIN_BYTES && !stop_draining_) {
      auto& body = parser_.get().body();
      body.data = scratch.data();
      body.size = scratch.size();
      boost::system::error_code ec;
      co_await beast_http::async_read_some(socket_, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
      drained_ += scratch.size() - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      parser_.get().body().size = 0;
      if (ec == beast_http::error::need_buffer) ec = {};
      if (!ec) continue;
      if (ec == asio::error::operation_aborted) co_return;  // settle(): the answer is ready
      remember(ec);
      // The stream ended or broke: nobody is there for the answer. A body
      // that breaks its framing ends the connection after the answer.
      if (ec == beast_http::error::end_of_stream || ec == beast_http::error::partial_message ||
          ec.category() != beast_http::make_error_code(beast_http::error::bad_target).category())
        watch_.client_gone();
      co_return;
    }
    if (parser_.is_done() && !stop_draining_) watch_.arm();
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  SocketDeadline& deadline_;
  std::chrono::seconds idle_timeout_;
  bool continue_pending_;
  bool timed_out_ = false;
  std::optional<std::string> error_;
  DisconnectWatch& watch_;
  // The background reading of finished_reading.
  bool draining_ = false;
  bool stop_draining_ = false;
  std::size_t drained_ = 0;
  asio::steady_timer drained_signal_;  // cancelled when that reading ends
};

// Lets the peer see our last answer before the socket goes: stop sending, then
// swallow what it still sends for a short while, so closing with unread input
// does not reset the connection under the answer.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(LINGER_TIME);
  timer.async_wait([&socket](const boost::system::error_code& wait_error) {
    if (!wait_error) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::array<char, 16 * 1024> scratch{};
  while (!ec) {
    co_await socket.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
  }
  timer.cancel();
  socket.close(ec);
}

Response plain_status(beast_http::status status) {
  Response response{status, 11};
  return response;
}

std::string latency_text(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return std::to_string(elapsed.count()) + " ms";
}

void log_finished(const log::Span* span, const Response& response,
                  std::chrono::steady_clock::time_point start) {
  unsigned status = response.result_int();
  bool server_error = status >= 500 && status <= 599;
  bool debug = log::enabled(log::Level::Debug, SERVER_LOG_TARGET);
  if (!debug && !server_error) return;
  std::string latency = latency_text(start);
  if (debug) {
    log::emit(log::Level::Debug, SERVER_LOG_TARGET, "finished processing request",
              {{"latency", latency}, {"status", std::to_string(status)}}, span);
  }
  if (server_error) {
    std::string classification = "Status code: " + std::to_string(status) + " " +
                                 std::string(beast_http::obsolete_reason(response.result()));
    log::emit(log::Level::Error, SERVER_LOG_TARGET, "response failed",
              {{"classification", classification}, {"latency", latency}}, span);
  }
}

asio::awaitable<void> write_response(tcp::socket& socket, Response& response, bool head_only,
                                     boost::system::error_code& ec) {
  response.set(beast_http::field::date, http_date());
  if (head_only) {
    // The head announces the length the GET answer would have.
    response.content_length(response.body().size());
    response.body().clear();
    beast_http::response_serializer<beast_http::string_body> serializer(response);
    co_await beast_http::async_write_header(socket, serializer, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    response.prepare_payload();
    co_await beast_http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The answer for a request that could not be parsed; the connection closes.
asio::awaitable<void> reject_malformed(tcp::socket& socket, const boost::system::error_code& parse_error,
                                       const std::string& request_id) {
  log::trace(SERVER_LOG_TARGET, "rejecting malformed request: {} request_id={}", parse_error.message(), request_id);
  auto status = parse_error == beast_http::error::header_limit ? beast_http::status::request_header_fields_too_large
                                                                : beast_http::status::bad_request;
  Response response = plain_status(status);
  response.set(REQUEST_ID_HEADER, request_id);
  response.keep_alive(false);
  boost::system::error_code ec;
  co_await write_response(socket, response, false, ec);
  co_await linger_close(socket);
}

// The request's streamed answer (ResponseStream): the head with chunked
// transfer coding, then one chunk per piece, then the last chunk. An HTTP/1.0
// client knows no chunks (nginx's default upstream protocol among them): it
// gets each piece as it is made all the same, the body ending where the
// connection closes. Each write may take at most the idle timeout.
class ChunkedStream final : public ResponseStream {
 public:
  ChunkedStream(tcp::socket& socket, SocketDeadline& deadline, std::chrono::seconds idle_timeout, unsigned version,
                std::string_view request_id)
      : socket_(socket),
        deadline_(deadline),
        idle_timeout_(idle_timeout),
        version_(version),
        request_id_(request_id),
        close_delimited_(version < 11) {}

  // The handler's own head, sent as it made it, with the request id every
  // answer carries.
  asio::awaitable<bool> start(Response head) override {
    if (started_) co_return !failed_;
    beast_http::response<beast_http::empty_body> out{head.result(), version_};
    for (const auto& field : head.base()) out.set(field.name_string(), field.value());
    out.set(http::REQUEST_ID_HEADER, request_id_);
    out.set(beast_http::field::date, http_date());
    out.set(beast_http::field::cache_control, "no-cache");
    frame(out, keep_alive_);
    co_return co_await send_head(out);
  }

  asio::awaitable<bool> send(std::string_view piece) override {
    if (!started_ || failed_) co_return false;
    if (piece.empty()) co_return true;  // an empty chunk would end the body
    if (close_delimited_) co_return co_await write(asio::buffer(piece.data(), piece.size()));
    co_return co_await write(beast_http::make_chunk(asio::buffer(piece.data(), piece.size())));
  }

  // Streams the handler's returned answer, as the layers left it, as the head
  // of a body that produce writes. A stream ends when it is done: the
  // connection is not kept after it.
  asio::awaitable<void> follow(Response& answer, const BodyProducer& produce) {
    answer.set(beast_http::field::date, http_date());
    answer.erase(beast_http::field::content_length);
    frame(answer, false);
    answer.body().clear();
    if (!co_await send_head(answer)) co_return;
    try {
      co_await produce(*this);
    } catch (const std::exception& failure) {
      log::error(SERVER_LOG_TARGET, "stream failed: {}", failure.what());
      co_return;
    }
    co_await finish();
  }

  // Ends the body; false when that could not be written. A body without
  // chunks ends with the connection, which the caller closes.
  asio::awaitable<bool> finish() {
    if (failed_) co_return false;
    if (close_delimited_) co_return true;
    co_return co_await write(beast_http::make_chunk_last());
  }

  // Whether a stream the handler starts leaves the connection open after it.
  void keep_alive(bool keep) { keep_alive_ = keep && !close_delimited_; }
  bool started() const noexcept { return started_; }
  // The body ends where the connection closes (an HTTP/1.0 client).
  bool close_delimited() const noexcept { return close_delimited_; }
  beast_http::status status() const noexcept { return status_; }

 private:
  // The framing of a streamed head. Every streamed answer asks proxies not to
  // hold it back (nginx buffers an upstream's answer unless told so), or the
  // events reach the client only when the stream ends, and keep-alive
  // comments not at all.
  template <class Body>
  void frame(beast_http::response<Body>& head, bool keep_alive) const {
    head.set("X-Accel-Buffering", "no");
    head.keep_alive(keep_alive && !close_delimited_);
    if (close_delimited_) {
      head.erase(beast_http::field::transfer_encoding);
      head.set(beast_http::field::connection, "close");
    } else {
      head.chunked(true);
    }
  }

  template <class Buffers>
  asio::awaitable<bool> write(const Buffers& buffers) {
    co_return co_await timed([&](auto token) { return asio::async_write(socket_, buffers, std::move(token)); });
  }

  template <class Body>
  asio::awaitable<bool> send_head(beast_http::response<Body>& head) {
    started_ = true;
    status_ = head.result();
    beast_http::response_serializer<Body> serializer(head);
    co_return co_await timed(
        [&](auto token) { return beast_http::async_write_header(socket_, serializer, std::move(token)); });
  }

  // One write of the stream, within the idle timeout; after a failed one
  // nothing more is written.
  template <class Operation>
  asio::awaitable<bool> timed(Operation operation) {
    boost::system::error_code ec;
    deadline_.arm(idle_timeout_);
    co_await operation(asio::redirect_error(asio::use_awaitable, ec));
    deadline_.disarm();
    if (ec) failed_ = true;
    co_return !failed_;
  }

  tcp::socket& socket_;
  SocketDeadline& deadline_;
  std::chrono::seconds idle_timeout_;
  unsigned version_;
  std::string_view request_id_;  // the span's, which outlives the stream
  bool close_delimited_;
  bool keep_alive_ = true;
  bool started_ = false;
  bool failed_ = false;
  beast_http::status status_ = beast_http::status::ok;
};

// Waits until the next request starts to arrive on a kept-alive connection;
// false when the client sent nothing for the idle timeout (or went away).
asio::awaitable<bool> await_next_request(tcp::socket& socket, const beast::flat_buffer& buffer,
                                         SocketDeadline& deadline, std::chrono::seconds idle_timeout) {
  if (buffer.size() > 0) co_return true;  // pipelined
  boost::system::error_code ec;
  deadline.arm(idle_timeout);
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
  if (ec && deadline.expired()) log::trace(SERVER_LOG_TARGET, "closing idle connection");
  co_return !ec;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, Service service, ConnectionTable::Ticket ticket) {
  ticket.attach(&socket);
  beast::flat_buffer buffer;
  // Only the client's sending and receiving are timed; a request being
  // processed has no time limit.
  SocketDeadline deadline(socket);
  const auto header_timeout = service.limits.header_timeout;
  const auto idle_timeout = service.limits.idle_timeout;
  for (bool first = true;; first = false) {
    ticket.awaiting_header(true);
    if (!first && !co_await await_next_request(socket, buffer, deadline, idle_timeout)) co_return;
    Parser parser;
    parser.header_limit(MAX_HEADER_BYTES);
    // Upload handlers stream bodies of any size; nothing else reads them.
    // (Beast 1.74 compares a Content-Length against boost::none as exceeding
    // it, so "no limit" is spelled as the largest value.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    boost::system::error_code ec;
    deadline.arm(header_timeout);
    co_await beast_http::async_read_header(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (!ec) ticket.awaiting_header(false);
    if (ec && deadline.expired()) {
      log::trace(SERVER_LOG_TARGET, "closing connection: no complete request header within {} seconds",
                 header_timeout.count());
      co_return;
    }
    if (ec == beast_http::error::end_of_stream) {
      socket.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec) {
      if (ec.category() == beast_http::make_error_code(beast_http::error::bad_target).category() &&
          ec != beast_http::error::partial_message)
        co_await reject_malformed(socket, ec, service.request_ids->next());
      co_return;
    }
    if (!body_framing_is_sound(parser.get().base())) {
      co_await reject_malformed(socket, beast_http::error::bad_transfer_encoding, service.request_ids->next());
      co_return;
    }
    auto start = std::chrono::steady_clock::now();

    const auto& request = parser.get();
    RequestHead head{request.method(), std::string(request.target()), path_of(request.target()),
                           request.version(), request.base()};
    bool keep_alive = request.keep_alive();

    // Every request has a span: it carries the request id into each line the
    // request logs; its other fields are shown only at DEBUG.
    log::Span span{"request", {}, std::string(SERVER_LOG_TARGET),
                   service.request_ids->accept_or_generate(request[REQUEST_ID_HEADER])};
    if (log::enabled(log::Level::Debug, SERVER_LOG_TARGET)) {
      span.fields = {{"method", std::string(request.method_string())},
                     {"uri", loggable_target(head.target)},
                     {"version", version_text(head.version)}};
      log::emit(log::Level::Debug, SERVER_LOG_TARGET, "started processing request", {}, &span);
    }
    const log::Span* span_ptr = &span;

    DisconnectWatch watch(socket);
    ParserBodySource body(socket, buffer, parser, deadline, idle_timeout, watch);
    ChunkedStream stream(socket, deadline, idle_timeout, head.version, span.request_id);
    // A streamed answer's body is read whole by then, so the connection may
    // stay open after it (with chunks; without them the close ends it).
    stream.keep_alive(keep_alive);
    RequestContext context{head, body, *service.blocking, span_ptr, watch.token(), span.request_id};
    context.stream = &stream;
    context.websocket_upgrade = is_websocket_upgrade(request);
    Response response;
    try {
      response = co_await service.router->dispatch(context);
    } catch (const std::exception& failure) {
      log::emit(log::Level::Error, SERVER_LOG_TARGET, std::string("handler failed: ") + failure.what(), {}, span_ptr);
      response = plain_status(beast_http::status::internal_server_error);
    } catch (...) {
      log::emit(log::Level::Error, SERVER_LOG_TARGET, "handler failed", {}, span_ptr);
      response = plain_status(beast_http::status::internal_server_error);
    }
    co_await body.settle();
    watch.disarm();
    if (stream.started()) {
      const bool ended = !watch.client_left() && co_await stream.finish();
      Response streamed{stream.status(), head.version};
      if (ended) log_finished(span_ptr, streamed, start);
      if (!ended || !keep_alive || stream.close_delimited() || !parser.is_done() || body.failed()) {
        if (!ended)
          log::emit(log::Level::Info, SERVER_LOG_TARGET, "streamed answer ended early: the client went away",
                    {{"method", std::string(request.method_string())}, {"uri", loggable_target(head.target)}}, span_ptr);
        // The close is the end of a body without chunks: it must not reset
        // the connection under its last piece.
        if (ended && stream.close_delimited()) {
          co_await linger_close(socket);
          co_return;
        }
        socket.close(ec);
        co_return;
      }
      continue;
    }
    if (watch.client_left()) {
      log::emit(log::Level::Info, SERVER_LOG_TARGET, "request abandoned: the client closed the connection",
                {{"method", std::string(request.method_string())}, {"uri", loggable_target(head.target)}}, span_ptr);
      socket.close(ec);
      co_return;
    }
    log_finished(span_ptr, response, start);

    if (context.websocket && context.websocket_upgrade &&
        response.result() == beast_http::status::switching_protocols) {
      response.set(REQUEST_ID_HEADER, span.request_id);
      co_await serve_websocket(socket, request, response, context.websocket, idle_timeout);
      co_return;
    }

    // A handler that leaves the body unread on purpose (over a size limit)
    // asks for the connection to end: the rest is not worth draining.
    if (!response.keep_alive()) keep_alive = false;
    bool body_left = !parser.is_done();
    if (body_left && keep_alive && !body.body_withheld() && !body.failed())
      body_left = !co_await body.discard_rest(MAX_DRAIN_BYTES);
    if (body_left || body.failed()) keep_alive = false;

    response.version(head.version);
    response.set(REQUEST_ID_HEADER, span.request_id);
    if (context.stream_body && head.method != beast_http::verb::head) {
      co_await stream.follow(response, context.stream_body);
      co_await linger_close(socket);
      co_return;
    }
    response.keep_alive(keep_alive);
    deadline.arm(idle_timeout);
    co_await write_response(socket, response, head.method == beast_http::verb::head, ec);
    deadline.disarm();
    if (ec) co_return;
    if (!keep_alive) {
      co_await linger_close(socket);
      co_return;
    }
  }
}

}  // namespace orvella::http
