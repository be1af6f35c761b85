/*
 * Puts a Beast websocket stream over a borrowed socket behind the WebSocket interface. accept does
 * the handshake, read waits for one whole message under an idle timer that starts a normal close,
 * and the handshake, sends and closes are bounded by the send timeout. A failed send, a timed-out
 * read or a finished close sets failed_, after which send_text returns false and close does
 * nothing. serve_websocket runs the handshake, the handler, a closing handshake and then shuts the
 * socket down.
 */
#include "src/http/websocket.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/log.h"
#include "src/http/log_target.h"
#include "src/http/socket_deadline.h"

namespace orvella::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// The RFC's largest close reason: a control frame carries 125 bytes, two of
// them the code.
constexpr std::size_t MAX_CLOSE_REASON = 123;

class BeastWebSocket final : public WebSocket {
 public:
  // Turning auto-fragmenting off sends each message as one frame. Both deadlines cancel the whole
  // socket, so either one's expiry aborts every pending operation on it.
  BeastWebSocket(tcp::socket& socket, std::chrono::seconds send_timeout)
      : stream_(socket), close_deadline_(socket), send_deadline_(socket), send_timeout_(send_timeout) {
    // Pings and pongs are answered by Beast; the handler sees messages only.
    stream_.auto_fragment(false);
  }

  asio::awaitable<bool> accept(const beast::http::request_header<>& request, const Response& answer) {
    // Every field of the answer is copied onto the 101 response. The answer is captured by
    // reference, so it must stay alive while the handshake runs.
    stream_.set_option(websocket::stream_base::decorator([&answer](websocket::response_type& out) {
      for (const auto& field : answer.base()) out.set(field.name_string(), field.value());
    }));
    beast::http::request<beast::http::empty_body> head{request};
    boost::system::error_code ec;
    // An expiry cancels the socket, so async_accept fails and accept returns false.
    send_deadline_.arm(send_timeout_);
    co_await stream_.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
    send_deadline_.disarm();
    co_return !ec;
  }

  // A longer message ends read with TooLarge.
  void set_max_message(std::size_t bytes) override { stream_.read_message_max(bytes); }

  asio::awaitable<Result<Message, WebSocketEnd>> read(std::chrono::steady_clock::duration within) override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // When nothing came in time, the closing handshake starts beside the
    // pending read (Beast allows a close while a read waits), which then ends
    // with the peer's answer; a peer that does not answer has the send timeout.
    auto idle = std::make_shared<IdleWatch>();
    asio::steady_timer timer(stream_.get_executor());
    timer.expires_after(within);
    // read_done covers an expiry already queued when the read finished, whose error code cancel no
    // longer changes.
    timer.async_wait([this, idle](const boost::system::error_code& wait_error) {
      if (wait_error || idle->read_done) return;
      idle->fired = true;
      close_deadline_.arm(send_timeout_);
      stream_.async_close(websocket::close_reason(websocket::close_code::normal, "idle timeout"),
                          [](const boost::system::error_code&) {});
    });
    // Once the idle close is answered, this read ends with an error, and the branch below reports
    // TimedOut.
    co_await stream_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    idle->read_done = true;
    timer.cancel();
    if (!ec) co_return Message{beast::buffers_to_string(buffer.data()), stream_.got_text()};
    // fired is checked before the error kind, so an idle close reports TimedOut even when the peer
    // closed cleanly. failed_ then stops later sends and closes.
    if (idle->fired) {
      failed_ = true;
      co_return fail(WebSocketEnd{WebSocketEnd::Kind::TimedOut, "no message in time"});
    }
    if (ec == websocket::error::message_too_big)
      co_return fail(WebSocketEnd{WebSocketEnd::Kind::TooLarge, ec.message()});
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      co_return fail(WebSocketEnd{WebSocketEnd::Kind::Closed, ec.message()});
    co_return fail(WebSocketEnd{WebSocketEnd::Kind::Broken, ec.message()});
  }

  asio::awaitable<bool> send_text(std::string text) override {
    if (failed_) co_return false;
    // Every message goes out as a text frame.
    stream_.text(true);
    boost::system::error_code ec;
    send_deadline_.arm(send_timeout_);
    co_await stream_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    send_deadline_.disarm();
    if (ec) failed_ = true;
    co_return !failed_;
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    if (failed_ || !stream_.is_open()) co_return;
    // For example, a 200-byte reason is cut to its first 123 bytes.
    if (reason.size() > MAX_CLOSE_REASON) reason.resize(MAX_CLOSE_REASON);
    boost::system::error_code ec;
    send_deadline_.arm(send_timeout_);
    co_await stream_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), asio::redirect_error(asio::use_awaitable, ec));
    send_deadline_.disarm();
    // Set even after a clean close, so a second close or a later send does nothing.
    failed_ = true;
  }

  bool open() const { return !failed_ && stream_.is_open(); }

 private:
  // Shared by read and its timer handler, which may run after read has returned.
  struct IdleWatch {
    bool read_done = false;
    bool fired = false;
  };

  websocket::stream<tcp::socket&> stream_;
  SocketDeadline close_deadline_;  // a closing handshake the peer does not answer
  SocketDeadline send_deadline_;
  std::chrono::seconds send_timeout_;
  bool failed_ = false;
};

}  // namespace

bool is_websocket_upgrade(const beast::http::request_header<>& request) { return websocket::is_upgrade(request); }

asio::awaitable<void> serve_websocket(tcp::socket& socket, const beast::http::request_header<>& request,
                                      const Response& answer, const WebSocketHandler& handler,
                                      std::chrono::seconds send_timeout) {
  BeastWebSocket ws(socket, send_timeout);
  // A failed handshake returns at once, without the close and shutdown below.
  if (!co_await ws.accept(request, answer)) co_return;
  bool failed = false;
  try {
    co_await handler(ws);
  } catch (const std::exception& failure) {
    log::error(SERVER_LOG_TARGET, "websocket handler failed: {}", failure.what());
    failed = true;
  }
  // After this close, failed_ is set, so open() is false and the normal close below is skipped.
  if (failed) co_await ws.close(static_cast<std::uint16_t>(websocket::close_code::internal_error), "internal error");
  // Reached with the stream still open only when the handler returned without closing it.
  if (ws.open()) co_await ws.close(static_cast<std::uint16_t>(websocket::close_code::normal), "");
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace orvella::http
