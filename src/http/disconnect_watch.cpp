#include "src/http/disconnect_watch.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace orvella::http {

// What the wait's completion may touch: it can run after the watch (and
// the socket) are gone, so it looks at this first.
struct DisconnectWatch::Shared {
  bool armed = false;
  bool active = false;
};

DisconnectWatch::DisconnectWatch(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), shared_(std::make_shared<Shared>()) {}

DisconnectWatch::~DisconnectWatch() { disarm(); }

void DisconnectWatch::arm() {
  if (shared_->armed) return;
  shared_->armed = true;
  shared_->active = true;
  wait();
}

void DisconnectWatch::disarm() {
  if (!shared_->active) return;
  shared_->active = false;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void DisconnectWatch::wait() {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                     [this, shared = shared_](const boost::system::error_code& ec) {
                       if (!shared->active) return;
                       if (ec) {
                         shared->active = false;
                         if (ec != boost::asio::error::operation_aborted) source_.request_stop();
                         return;
                       }
                       // Readable: end of stream, an error, or data. Peek, so
                       // that data stays for the connection.
                       char byte = 0;
                       ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                         wait();
                         return;
                       }
                       shared->active = false;
                       if (n <= 0) source_.request_stop();
                     });
}

}  // namespace orvella::http
