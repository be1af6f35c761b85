#pragma once
// Serves HTTP/1.1 (and 1.0) on one accepted connection until the peer closes
// it, an error occurs, or either side asks for "Connection: close".
//
// For each request: the head is read (up to MAX_HEADER_BYTES), the router's
// handler runs with a BodySource that streams the body on demand, and the
// answer is written. The request-logging layer wraps every request (target
// orvella::server):
//   DEBUG span "request" with method, uri, version
//   DEBUG "started processing request"
//   DEBUG "finished processing request" latency="<ms> ms" status=<code>
//   ERROR "response failed" classification="Status code: <code> <reason>"
//         latency="<ms> ms"                     (5xx answers only)
//
// A handler that says it finished reading (BodySource::finished_reading) has
// the rest of the body read and dropped while it works, within
// MAX_DRAIN_BYTES, and the client watched for leaving (DisconnectWatch) once
// the body has ended, whatever its framing.
//
// Every answer carries the request's id in X-Request-Id (src/http/request_id.h),
// and every line logged with the request span ends with request_id=<id>.
//
// A body the handler left unread is discarded before the next request if it
// ends within MAX_DRAIN_BYTES; otherwise the answer carries
// "Connection: close" and the connection is closed after it. A malformed
// request gets 400 (431 for an oversized head) and the connection is closed.
// A handler that throws is answered with 500 and an empty body. A handler
// whose answer says "Connection: close" gets the connection closed after it,
// its body left unread. A streamed answer goes through the request's one
// ResponseStream. After a stream the handler started, the connection is
// kept when the request allows it; a client that left meanwhile is logged at
// INFO "streamed answer ended early: the client went away" and its connection
// closed. After a body written behind the returned answer
// (RequestContext::stream_body) the connection is closed. An HTTP/1.0 client
// gets streamed answers live too, without chunks: the body ends where the
// server closes the connection. A handler that takes a WebSocket upgrade
// (RequestContext::websocket, status 101) gets the connection until its
// handler returns (src/http/websocket.h); then it closes.
//
// Time limits (ConnectionLimits::header_timeout, idle_timeout; src/http/socket_deadline.h):
// the head must arrive within the header timeout (counted from the
// connection's start, or on a kept-alive connection from the request's first
// byte), else the connection is closed unanswered; each body read, and the
// writing of an answer, may wait at most the idle timeout (a body read that
// runs out makes BodySource::timed_out() true); a kept-alive connection with
// no new request for the idle timeout is closed. While the handler works
// without reading, no clock runs.

#include <chrono>
#include <cstddef>
#include <memory>

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/http/blocking_pool.h"
#include "src/http/connection_limits.h"
#include "src/http/connection_stats.h"
#include "src/http/connection_table.h"
#include "src/http/request_id.h"
#include "src/http/router.h"

namespace orvella::http {

inline constexpr std::size_t MAX_HEADER_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_DRAIN_BYTES = 1024 * 1024;

// What every connection shares; all of it outlives the connections.
struct Service {
  std::shared_ptr<const Router> router;
  BlockingPool* blocking;
  ConnectionLimits limits;
  // Every answer carries the request's id in X-Request-Id (request_id.h).
  std::shared_ptr<RequestIds> request_ids = std::make_shared<RequestIds>();
  // Counts open and refused connections for the metrics; none: not counted.
  std::shared_ptr<ConnectionStats> stats = nullptr;
};

// The socket's handlers must not run concurrently: its executor is a context
// run by one thread (Runtime) or a strand.
// The ticket (src/http/connection_table.h) is told when the connection waits
// for a request header, so that a full table can close it to make room.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket, Service service,
                                              ConnectionTable::Ticket ticket = {});

}  // namespace orvella::http
