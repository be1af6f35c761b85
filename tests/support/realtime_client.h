#pragma once
// A synchronous WebSocket client of the live transcription endpoint for
// black-box tests (Boost.Beast): events out and in as JSON.
//
//   RealtimeClient session(server.port());
//   auto created = session.next();            // session.created
//   session.send({{"type", "input_audio_buffer.commit"}});
//   auto error = session.next_of("error");
//
// Each read waits at most the timeout (then throws std::runtime_error).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"

namespace orvella::testing {

struct RealtimeOptions {
  std::string target = "/v1/realtime?intent=transcription";
  std::vector<std::pair<std::string, std::string>> headers{};  // added to the upgrade request
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// How an upgrade ended: 101 and the socket, or the server's answer.
struct UpgradeOutcome {
  bool upgraded = false;
  HttpReply reply;  // the answer's status, headers and body
};

class RealtimeClient {
 public:
  // Connects and upgrades; throws std::runtime_error when the server refuses.
  explicit RealtimeClient(std::uint16_t port, RealtimeOptions options = {});
  ~RealtimeClient();
  RealtimeClient(const RealtimeClient&) = delete;
  RealtimeClient& operator=(const RealtimeClient&) = delete;

  // Asks for the upgrade and closes the connection after the answer: the
  // server's answer to the upgrade.
  static UpgradeOutcome attempt(std::uint16_t port, RealtimeOptions options = {});

  const HttpReply& handshake() const;
  void send(const nlohmann::json& event);
  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // The next event; throws on timeout or when the socket closed.
  nlohmann::json next();
  // Events up to and including the first of this type.
  std::vector<nlohmann::json> until(std::string_view type);
  nlohmann::json next_of(std::string_view type) { return until(type).back(); }
  // Closes the TCP connection at once, without a closing handshake (a client
  // that went away).
  void drop();
  // The socket was closed by the server: its close code (0 if it broke).
  int wait_closed();

  struct State;  // the connection (the source file's)

 private:
  std::unique_ptr<State> state_;
};

// PCM16 little-endian bytes of the samples, as "input_audio_buffer.append" carries them.
std::string pcm16_bytes(const std::vector<std::int16_t>& samples);
// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace orvella::testing
