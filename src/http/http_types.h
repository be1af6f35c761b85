#pragma once
// The contract between the HTTP server and the request handlers.
//
// Handlers are coroutines on the server's I/O executor. They must never block
// it: engine work goes to the blocking pool (src/http/blocking_pool.h) and is
// awaited. Upload handlers stream the request body through BodySource, so no
// body-size limit applies to them.

#include <cstddef>
#include <functional>
#include <memory>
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

namespace orvella {

class BlockingPool;

namespace http {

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

// Where a streamed answer's body goes, piece by piece, after its head.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Sends the bytes now; false once the client is gone or stopped reading
  // (a write waits at most the idle timeout), after which nothing more is sent.
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
};

// Writes a streamed answer's body; the answer ends when it returns.
using BodyProducer = std::function<boost::asio::awaitable<void>(BodySink&)>;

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
  // Set by a handler whose answer is a stream (server-sent events): the
  // connection sends the returned answer's head with a chunked body, runs
  // this to write the body, then closes. Empty for ordinary answers.
  BodyProducer stream_body = {};
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;

}  // namespace http
}  // namespace orvella
