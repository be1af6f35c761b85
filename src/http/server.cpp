#include "src/http/server.h"

#include <fcntl.h>

#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "src/http/connection.h"
#include "src/http/connection_limits.h"
#include "src/http/connection_table.h"

namespace orvella::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};

ServeError os_error(const boost::system::error_code& ec, const tcp::endpoint& endpoint) {
  const auto ip = endpoint.address();
  auto address = ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), endpoint.port())
                            : fmt::format("{}:{}", ip.to_string(), endpoint.port());
  return ServeError{ServeError::Kind::Os, ec, ec.message(), std::move(address)};
}

// "Address already in use" reads "address already in use" after a colon;
// words that start with two capitals ("IPv6") are left alone.
std::string lower_first(std::string text) {
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Asio opens sockets without close-on-exec; a program the server starts must
// not inherit them (a child holding the listener keeps the port from a
// restarted server). Children also mark every descriptor so between fork and
// exec, which covers the moment between accept and this call.
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, Service service, Runtime& runtime) {
  asio::steady_timer pause(acceptor.get_executor());
  auto table = ConnectionTable::create(
      ConnectionPolicy{service.limits.max_connections, service.limits.max_connections_per_ip});
  auto refusals = refusal_report(table->policy().max_connections);
  auto evictions = eviction_report();
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::any_io_executor(runtime.next_io().get_executor()),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (is_connection_error(ec)) continue;
      log::error(SERVER_LOG_TARGET, "accept error: {}", ec.message());
      pause.expires_after(ACCEPT_ERROR_PAUSE);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    close_on_exec(socket.native_handle());
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already
    auto executor = socket.get_executor();
    auto admission = table->admit(peer.address(), executor);
    if (admission.evicted > 0) evictions.closed(admission.evicted);
    if (!admission.ticket) {
      // Over a limit with no slow connection to make room: closed at once,
      // and the loop goes on accepting.
      socket.close(ec);
      refusals.closed(1);
      if (service.stats) service.stats->refused();
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) log::trace(SERVER_LOG_TARGET, "failed to set TCP_NODELAY on incoming connection: {}", ec.message());
    if (service.stats) service.stats->opened();
    // The ticket holds the connection's place until it ends.
    asio::co_spawn(executor, serve_connection(std::move(socket), service, std::move(*admission.ticket)),
                   [stats = service.stats](std::exception_ptr) {
                     if (stats) stats->closed();
                   });
  }
}

}  // namespace

void start_accepting(tcp::acceptor acceptor, Service service, Runtime& runtime) {
  auto executor = acceptor.get_executor();
  asio::co_spawn(executor, accept_loop(std::move(acceptor), std::move(service), runtime), asio::detached);
}

std::string ServeError::to_string() const { return fmt::format("cannot listen on {}: {}", address, lower_first(message)); }

Result<tcp::acceptor, ServeError> bind_listener(asio::io_context& io, std::string_view address, Listen listen) {
  // The text is "host:port"; the port follows the last colon, so an IPv6
  // literal needs no brackets (but may have them).
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail(ServeError{ServeError::Kind::NoAddress, {}, "invalid socket address", std::string(address)});
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  if (host.empty()) {
    ec = asio::error::host_not_found;
  } else {
    tcp::resolver resolver(io);
    endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  }
  if (ec)
    return fail(ServeError{ServeError::Kind::Resolve, ec, "failed to lookup address information: " + ec.message(),
                           std::string(address)});

  std::optional<ServeError> last;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(io);
    auto endpoint = entry.endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) close_on_exec(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && listen == Listen::Now) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = os_error(ec, endpoint);
  }
  if (last) return fail(std::move(*last));
  return fail(ServeError{ServeError::Kind::NoAddress, {}, "could not resolve to any address", std::string(address)});
}

ConnectionLimits fit_to_open_files(ConnectionLimits limits) {
  // Connections may take the open files that the server does not need for
  // its own files, pipes and children. Said under the start-up target,
  // beside the other settings the server derives at start.
  constexpr std::string_view STARTUP_TARGET = "orvella";
  if (auto open_files = raise_open_file_limit()) {
    const auto budget = connection_budget(limits.max_connections, *open_files);
    if (budget.max_connections < limits.max_connections) {
      log::warn(STARTUP_TARGET,
                "open-file limit {} leaves room for {} connections ({} kept for files and children), not "
                "--max-connections {}",
                budget.open_file_limit, budget.max_connections, budget.reserve, limits.max_connections);
    }
    limits.max_connections = budget.max_connections;
  }
  log::info(STARTUP_TARGET, "Accepting at most {} connections, {} from one address", limits.max_connections,
            limits.max_connections_per_ip == 0 ? std::string("any number")
                                               : std::to_string(limits.max_connections_per_ip));
  return limits;
}

Result<void, ServeError> serve(Runtime& runtime, std::string_view address, const ConnectionLimits& limits,
                               std::shared_ptr<const Router> router, std::shared_ptr<ConnectionStats> stats) {
  auto acceptor = bind_listener(runtime.io(), address);
  if (!acceptor) return fail(std::move(acceptor).error());
  return serve(runtime, std::move(*acceptor), limits, std::move(router), std::move(stats));
}

Result<void, ServeError> serve(Runtime& runtime, tcp::acceptor bound, const ConnectionLimits& limits,
                               std::shared_ptr<const Router> router, std::shared_ptr<ConnectionStats> stats) {
  // Another process may have started listening on the port since it was bound.
  boost::system::error_code ec;
  bound.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error(ec, bound.local_endpoint()));

  Service service{std::move(router), &runtime.blocking(), limits};
  service.stats = std::move(stats);
  start_accepting(std::move(bound), std::move(service), runtime);
  runtime.run();
  return {};
}

}  // namespace orvella::http
