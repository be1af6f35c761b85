#pragma once
// Listening and serving: logs where it starts, binds one TCP listener and
// accepts connections forever, each served concurrently (src/http/connection.h).
//
// Accept errors: refused, aborted and reset connections are skipped; any
// other error (too many open files, ...) is logged at ERROR as
// "accept error: <error>" and accepting pauses for one second.
//
// Limits (ConnectionLimits, fitted by fit_to_open_files at start). The
// connection table (src/http/connection_table.h) keeps connections within
// max_connections and max_connections_per_ip, closing the oldest ones still
// waiting for a header to make room; a newcomer it cannot place is closed as
// soon as it is accepted (src/http/connection_limits.h logs both).

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "src/http/connection.h"
#include "src/http/connection_limits.h"
#include "src/http/log_target.h"
#include "src/http/router.h"
#include "src/http/runtime.h"

namespace orvella::http {

// Why the listener could not be set up. Rendered for "Error: ..." by to_string().
struct ServeError {
  enum class Kind { Os, Resolve, NoAddress };
  Kind kind;
  std::error_code code;  // Os and Resolve
  std::string message;
  std::string address;   // the address that could not be bound (Os), else the text given

  // Which address and why, e.g.
  //   cannot listen on 0.0.0.0:9090: address already in use
  //   cannot listen on name.invalid:80: failed to lookup address information: ...
  std::string to_string() const;
};

// Whether bind_listener listens at once, or only binds: a bound port is the
// server's (a port another process listens on cannot be bound), yet a client
// connecting to it is refused until the server listens, rather than left
// waiting while the server is still starting.
enum class Listen { Now, Later };

// Resolves "host:port" as a host name (a literal address works too; an IPv6
// literal may be bracketed) and binds to the first resolved address that
// accepts, listening on it unless told Later.
Result<boost::asio::ip::tcp::acceptor, ServeError> bind_listener(boost::asio::io_context& io,
                                                                 std::string_view address,
                                                                 Listen listen = Listen::Now);

// Spawns the accept loop on the acceptor's executor. Connections are spread
// over the runtime's worker contexts in turn and served by serve_connection.
void start_accepting(boost::asio::ip::tcp::acceptor acceptor, Service service, Runtime& runtime);

// Raises the soft open-file limit to the hard limit, and lowers
// max_connections to what it leaves beside a reserve for files and children
// (a WARN says so); logs the outcome at INFO "Accepting at most N
// connections, M from one address" (both under the start-up target
// "orvella"). Called once at start, before serving.
ConnectionLimits fit_to_open_files(ConnectionLimits limits);

// Binds to address ("host:port", as bind_listener), then runs the accept loop
// on the runtime's worker threads. Returns only when binding fails.
// Open and refused connections are counted in `stats` when given.
Result<void, ServeError> serve(Runtime& runtime, std::string_view address, const ConnectionLimits& limits,
                               std::shared_ptr<const Router> router,
                               std::shared_ptr<ConnectionStats> stats = nullptr);

// The same on an acceptor bound earlier (bind_listener with Listen::Later):
// listens on it, then serves. Fails only when it cannot listen.
Result<void, ServeError> serve(Runtime& runtime, boost::asio::ip::tcp::acceptor bound, const ConnectionLimits& limits,
                               std::shared_ptr<const Router> router,
                               std::shared_ptr<ConnectionStats> stats = nullptr);

}  // namespace orvella::http
