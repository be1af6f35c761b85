#pragma once
// The contract between the HTTP server and the request handlers.
//
// Handlers are coroutines on the server's I/O executor. They must never block
// it: engine work goes to the blocking pool (src/http/blocking_pool.h) and is
// awaited. Upload handlers stream the request body through BodySource, so no
// body-size limit applies to them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/log.h"
#include "common/result.h"

namespace orvella::http {

class BlockingPool;

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The request line and headers; the body is read through BodySource.
struct RequestHead {
  boost::beast::http::verb method;
  std::string target;   // as sent, query string included
  std::string path;     // target without the query string
  unsigned version;     // 11 for HTTP/1.1
  boost::beast::http::fields headers;
};

// Streams the request body from the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buffer.size() body bytes into buffer; 0 means the body has
  // ended. An error (connection dropped, bad chunked encoding) comes back as
  // its text.
  virtual boost::asio::awaitable<Result<std::size_t, std::string>> read_some(std::span<char> buffer) = 0;
  // The last error was the client sending nothing for the idle timeout.
  virtual bool timed_out() const noexcept { return false; }
  // The handler will read no more of the body (an upload's form is complete).
  // Whatever is left of it is the connection's: it reads and drops that
  // while the handler works, so that a client leaving is noticed however the
  // body was framed.
  virtual void finished_reading() {}
};

// An answer sent while it is being made: the head, then the body piece by
// piece (chunked transfer coding; to an HTTP/1.0 client the pieces as they
// are, the connection closed after the last), for answers whose content
// comes over minutes. Every streamed head carries "X-Accel-Buffering: no". The connection has one per request; use it on the connection's
// executor only. Each write may wait at most the idle timeout, so a client
// that stops reading cannot hold the request's work.
//
// A handler streams its answer in one of two ways:
//  - It starts the stream itself (start) once it knows the head, and has
//    then answered: what it returns afterwards is ignored. The head goes out
//    as the handler made it, with Date, "Cache-Control: no-cache" and the
//    chunked framing; after the body the connection serves the client's next
//    request when the request allows it.
//  - It returns an ordinary answer and sets RequestContext::stream_body. The
//    answer, as the layers leave it and with the request's id, is the head,
//    the producer writes the body through the stream, and the connection
//    closes after it. A HEAD request gets the head of an ordinary answer.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends the status line and headers; once. False when the client cannot be
  // written to any more.
  virtual boost::asio::awaitable<bool> start(Response head) = 0;
  // Sends a piece of the body now (nothing for an empty one); false once the
  // client is gone or stopped reading, after which nothing more is sent.
  virtual boost::asio::awaitable<bool> send(std::string_view piece) = 0;
};

// Writes a streamed answer's body; the answer ends when it returns.
using BodyProducer = std::function<boost::asio::awaitable<void>(ResponseStream&)>;

// Who sent a request, as the access layer found it. Without API keys nobody
// is known, and every client sees every client's data.
struct Caller {
  // A non-secret name of the key presented (never the key); empty: none.
  std::string key_name;
  // Keys are tenants: what this key makes (jobs) is its own, hidden from
  // other keys, and it has a share of what they all share (the job queue).
  bool tenant = false;
  // Sees every tenant's data.
  bool admin = false;

  // The owner whose data alone this caller may see; nullopt: everyone's.
  std::optional<std::string> only_owner() const {
    if (!tenant || admin) return std::nullopt;
    return key_name;
  }
};

// Why a WebSocket's read ended without a message.
struct WebSocketEnd {
  enum class Kind {
    Closed,    // the peer closed the WebSocket or the connection
    TimedOut,  // nothing arrived within the time the read was given
    TooLarge,  // a message exceeded set_max_message (the socket is closed with 1009)
    Broken,    // a protocol error or a broken connection
  };
  Kind kind;
  std::string detail;
};

// A connection that a handler took as a WebSocket (RFC 6455). It lives on the
// connection's executor; use it there only. One read and one send (or close)
// may be pending at once; sending from several coroutines needs a queue of
// the handler's own. Each send may wait at most the connection's idle
// timeout, so a peer that stops reading cannot hold the handler.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool text = true;  // a text frame's UTF-8 (else binary)
  };
  virtual ~WebSocket() = default;
  // The largest message read() accepts; a larger one ends the WebSocket.
  virtual void set_max_message(std::size_t bytes) = 0;
  // The next whole message, waiting at most `within` for it; when nothing
  // came by then, the WebSocket is closed (1000, "idle timeout") and the read
  // ends TimedOut.
  virtual boost::asio::awaitable<Result<Message, WebSocketEnd>> read(std::chrono::steady_clock::duration within) = 0;
  // Sends one text message; false once the peer cannot be written to.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // Sends a close frame with the code and reason (at most 123 bytes).
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
};

// Serves a WebSocket until it returns; the connection ends then.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket&)>;

struct RequestContext {
  const RequestHead& head;
  BodySource& body;
  BlockingPool& blocking;
  const log::Span* span;  // the request span, for handler log lines
  // Stop requested when the client went away before its answer; engine work
  // takes it and ends early. Never requested for a default token.
  std::stop_token stop = {};
  // The request's id (request_id.h), also in span->request_id.
  std::string_view request_id = {};
  // The route pattern the router serves this path by (Router::pattern_for),
  // set before any layer runs; nullptr for the fallback.
  const std::string* route = nullptr;
  // The stream a handler starts (ResponseStream); the connection gives every
  // request one (none only where a caller outside it has none to give).
  ResponseStream* stream = nullptr;
  // Set by a handler whose returned answer is the head of a stream
  // (ResponseStream): this writes its body. Empty for ordinary answers.
  BodyProducer stream_body = {};
  // Set by the access layer before the handler runs.
  Caller caller = {};
  // The request asks to become a WebSocket: a GET over HTTP/1.1 with
  // "Upgrade: websocket" and a valid key and version.
  bool websocket_upgrade = false;
  // Set by a handler that takes such a request as a WebSocket: its answer,
  // with status 101 and the headers the layers left on it, becomes the
  // handshake's, and then this serves the connection. Ignored with any other
  // status or without websocket_upgrade.
  WebSocketHandler websocket = {};
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

}  // namespace orvella::http
