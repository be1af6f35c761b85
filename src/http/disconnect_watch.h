#pragma once
// Noticing that a client went away while its request is being worked on.
//
// Once a request's body has been read in full (by the handler, or by the
// connection after the handler finished reading), nothing more is expected from
// the client until it has its answer, so the connection is watched for
// reading: end of stream or a reset means nobody waits for the answer any
// more, and the watch requests a stop on its token. Handlers hand the token
// to the engines, which end the work at their next step. Bytes that arrive
// instead (a pipelined next request) are left for the connection to read,
// and watching ends.
//
// A client that half-closes its side after the request while still reading
// the answer looks the same as one that left; such a request is treated as
// abandoned.

#include <memory>
#include <stop_token>

#include <boost/asio/ip/tcp.hpp>

namespace orvella::http {

class DisconnectWatch {
 public:
  explicit DisconnectWatch(boost::asio::ip::tcp::socket& socket);
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;
  ~DisconnectWatch();

  // Starts watching; later calls do nothing. Call it on the socket's
  // executor while no other read is pending on the socket.
  void arm();
  // Ends watching before the socket is used again (cancels the pending
  // wait). The token keeps its state.
  void disarm();

  // The connection saw the client leave by other means (the end of the
  // stream while reading the rest of a body).
  void client_gone() { source_.request_stop(); }

  std::stop_token token() const { return source_.get_token(); }
  // True when the client was seen leaving.
  bool client_left() const { return source_.stop_requested(); }

 private:
  struct Shared;
  void wait();

  boost::asio::ip::tcp::socket& socket_;
  std::stop_source source_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvella::http
