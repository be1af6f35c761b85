#pragma once
// The WebSocket side of a connection (RFC 6455, Boost.Beast's websocket
// stream over the connection's socket): the handshake answer a handler
// accepted, then its handler until it returns, then a closing handshake.
// The connection's request loop ends there; the socket is closed after.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>

#include "src/http/http_types.h"

namespace orvella::http {

// The request asks to become a WebSocket (RequestContext::websocket_upgrade).
bool is_websocket_upgrade(const boost::beast::http::request_header<>& request);

// Completes the handshake of `request` with `answer`'s headers (status 101;
// Beast adds Upgrade, Connection and Sec-WebSocket-Accept) and runs the
// handler. Each send may wait at most `send_timeout`.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket& socket,
                                             const boost::beast::http::request_header<>& request,
                                             const Response& answer, const WebSocketHandler& handler,
                                             std::chrono::seconds send_timeout);

}  // namespace orvella::http
