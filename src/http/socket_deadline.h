#pragma once
// A time limit on a socket's operations: once armed, the socket's pending
// operations are cancelled when the time runs out (they complete with
// operation_aborted) and expired() turns true. Disarming, re-arming or
// destroying the deadline stops the clock; an expiry that was already on its
// way is then ignored.
//
//   SocketDeadline deadline(socket);
//   deadline.arm(std::chrono::seconds(30));
//   co_await socket.async_read_some(..., redirect_error(use_awaitable, ec));
//   deadline.disarm();
//   if (ec && deadline.expired()) ... the peer was too slow
//
// The deadline must live on the socket's executor (one thread, no strand).

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace orvella::http {

class SocketDeadline {
 public:
  explicit SocketDeadline(boost::asio::ip::tcp::socket& socket);
  ~SocketDeadline();
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void arm(std::chrono::steady_clock::duration limit);
  void disarm();
  // The time of the last arm() ran out before disarm().
  bool expired() const noexcept { return state_->expired; }

 private:
  struct State {
    boost::asio::ip::tcp::socket* socket;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace orvella::http
