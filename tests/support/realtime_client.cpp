#include "tests/support/realtime_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace orvella::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Copies the status, every header field and the body out of Beast's response, so the handshake
// answer survives the exchange whether the upgrade succeeded or not.
HttpReply reply_of(const websocket::response_type& response) {
  HttpReply reply;
  reply.status = response.result_int();
  for (const auto& field : response) reply.headers.emplace_back(field.name_string(), field.value());
  reply.body = response.body();
  return reply;
}

}  // namespace

// The connection lives behind a pointer so the header needs no Beast types; `closed` records that
// no close frame should be sent any more.
struct RealtimeClient::State {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  HttpReply handshake;
  bool closed = false;
};

namespace {

// Connects and upgrades; the answer in `state.handshake`. True when upgraded.
bool upgrade(RealtimeClient::State& state, std::uint16_t port, const RealtimeOptions& options) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  state.ws.next_layer().connect(endpoint);
  // Reads and writes give up after the timeout (a blocking socket's SO_RCVTIMEO / SO_SNDTIMEO).
  timeval limit{};
  // Splits the millisecond timeout into a timeval: 2500 ms gives tv_sec 2 and tv_usec 500000.
  limit.tv_sec = static_cast<time_t>(options.timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>(options.timeout.count() % 1000 * 1000);
  // Socket options on the raw descriptor make the blocking Beast reads and writes fail with an
  // error once the limit passes, rather than hang.
  const int fd = state.ws.next_layer().native_handle();
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Each test header is set on the upgrade request, and `set` replaces a field of the same name.
  state.ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  state.ws.handshake(response, "127.0.0.1:" + std::to_string(port), options.target, ec);
  // The answer is recorded even on failure, so the constructor can report the refusal's status and
  // body.
  state.handshake = reply_of(response);
  // A 101 reply that still ends in an error counts as a broken handshake and throws; any other
  // failure returns false and is reported as a refusal.
  if (ec && response.result_int() == 101) throw std::runtime_error("WebSocket handshake failed: " + ec.message());
  return !ec;
}

}  // namespace

// Throws with the server's status and body when the upgrade is refused.
RealtimeClient::RealtimeClient(std::uint16_t port, RealtimeOptions options) : state_(std::make_unique<State>()) {
  if (!upgrade(*state_, port, options))
    throw std::runtime_error("upgrade refused: " + std::to_string(state_->handshake.status) + " " +
                             state_->handshake.body);
}

// Errors from the close handshake are ignored; it is skipped after the server closed the socket or
// after `drop`.
RealtimeClient::~RealtimeClient() {
  boost::system::error_code ec;
  if (!state_->closed) state_->ws.close(websocket::close_code::normal, ec);
}

// Nothing here validates the reply: `upgraded` is set only for status 101, and the connection ends
// with the client.
UpgradeOutcome RealtimeClient::attempt(std::uint16_t port, RealtimeOptions options) {
  // A plain HTTP exchange shows the whole answer to an upgrade, refused or not.
  std::vector<std::pair<std::string, std::string>> headers = {{"Upgrade", "websocket"},
                                                              {"Connection", "Upgrade"},
                                                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                              {"Sec-WebSocket-Version", "13"}};
  // Test headers follow the four standard upgrade headers, so a test can add to them.
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  HttpClient client(port, {.timeout = options.timeout});
  UpgradeOutcome outcome;
  outcome.reply = client.request("GET", options.target, {}, {}, headers);
  outcome.upgraded = outcome.reply.status == 101;
  return outcome;
}

const HttpReply& RealtimeClient::handshake() const { return state_->handshake; }

void RealtimeClient::send(const nlohmann::json& event) { send_text(event.dump()); }

void RealtimeClient::send_text(std::string_view text) {
  // The stream keeps its message type between writes, so each send sets it again.
  state_->ws.text(true);
  state_->ws.write(asio::buffer(text.data(), text.size()));
}

void RealtimeClient::send_binary(std::string_view bytes) {
  state_->ws.binary(true);
  state_->ws.write(asio::buffer(bytes.data(), bytes.size()));
}

nlohmann::json RealtimeClient::next() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  state_->ws.read(buffer, ec);
  if (ec) {
    // Only a proper close from the server marks the stream closed; after a timeout, the destructor
    // still tries to close it.
    state_->closed = ec == websocket::error::closed;
    throw std::runtime_error("no event: " + ec.message());
  }
  return nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
}

// Keeps reading until an event's "type" matches; an event without "type" counts as "", and if the
// type never comes, `next` throws at the timeout.
std::vector<nlohmann::json> RealtimeClient::until(std::string_view type) {
  std::vector<nlohmann::json> events;
  do {
    events.push_back(next());
  } while (events.back().value("type", "") != type);
  return events;
}

// Shuts down and closes the TCP socket with no close frame; marking it closed stops the destructor
// from writing to it.
void RealtimeClient::drop() {
  boost::system::error_code ec;
  state_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  state_->ws.next_layer().close(ec);
  state_->closed = true;
}

// Discards frames until a read fails, whether from the server's close, a broken connection or the
// receive timeout.
int RealtimeClient::wait_closed() {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) state_->ws.read(buffer, ec);
  state_->closed = true;
  // The close code comes from the server's close frame; any other ending returns 0.
  return ec == websocket::error::closed ? static_cast<int>(state_->ws.reason().code) : 0;
}

std::string pcm16_bytes(const std::vector<std::int16_t>& samples) {
  std::string bytes;
  bytes.reserve(samples.size() * 2);
  for (auto sample : samples) {
    // The cast keeps the two's-complement bits: -2 becomes 0xFFFE and is written low byte first as
    // FE FF.
    const auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Full three-byte groups become 24 bits, read as four 6-bit indices into the alphabet.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto group = (static_cast<std::uint8_t>(bytes[i]) << 16) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(ALPHABET[(group >> shift) & 0x3F]);
  }
  // One or two bytes are left over: two leave three characters and one '=', one leaves two
  // characters and "==".
  if (i < bytes.size()) {
    auto group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out.push_back(ALPHABET[(group >> 18) & 0x3F]);
    out.push_back(ALPHABET[(group >> 12) & 0x3F]);
    out.push_back(i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace orvella::testing
