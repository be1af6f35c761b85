#include "src/http/socket_deadline.h"

#include <boost/system/error_code.hpp>

namespace orvella::http {

SocketDeadline::SocketDeadline(boost::asio::ip::tcp::socket& socket)
    : state_(std::make_shared<State>(State{&socket})), timer_(socket.get_executor()) {}

SocketDeadline::~SocketDeadline() {
  state_->socket = nullptr;
  ++state_->generation;
  timer_.cancel();
}

void SocketDeadline::arm(std::chrono::steady_clock::duration limit) {
  const std::uint64_t generation = ++state_->generation;
  state_->expired = false;
  timer_.expires_after(limit);
  // The handler holds the state, not this object: it may run after both the
  // deadline and the socket are gone, and then does nothing.
  timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    if (ec || state->socket == nullptr || state->generation != generation) return;
    state->expired = true;
    boost::system::error_code ignored;
    state->socket->cancel(ignored);
  });
}

void SocketDeadline::disarm() {
  ++state_->generation;
  timer_.cancel();
}

}  // namespace orvella::http
