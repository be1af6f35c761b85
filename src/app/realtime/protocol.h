#pragma once
// OpenAI's realtime transcription protocol as JSON text: the session's
// settings and how clients set them, in the current shape ("session.update"
// with session.type "transcription") and the earlier one
// ("transcription_session.update"), and the events the server sends.
//
// A refused client event becomes an `error` event:
//   {"type":"error","event_id":...,"error":{"type":"invalid_request_error",
//    "code":...,"message":...,"param":...,"event_id":<the client's event_id or null>}}
// and the session goes on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "src/engines/live/input_buffer.h"
#include "src/engines/live/input_format.h"

namespace orvella::realtime {

// Which names the client speaks: "session.*" or "transcription_session.*".
enum class Shape { Current, Earlier };

struct SessionSettings {
  live::InputFormat format;
  std::optional<live::TurnDetection> turn_detection = live::TurnDetection{};
  std::string model;
  std::string language;
  std::string prompt;
  std::vector<std::string> include;
};

// A refusal, as the error event carries it.
struct ProtocolError {
  std::string code;
  std::string message;
  std::optional<std::string> param;
};

struct SessionUpdate {
  Shape shape;
  SessionSettings settings;
};
struct AppendAudio {
  std::string audio;  // decoded bytes
};
struct CommitAudio {};
struct ClearAudio {};
using ClientEvent = std::variant<SessionUpdate, AppendAudio, CommitAudio, ClearAudio>;

// A client event parsed, with the client's event_id (for an error about it).
struct ParsedEvent {
  std::optional<std::string> event_id;
  Result<ClientEvent, ProtocolError> event;
};

// The most audio one append may carry, decoded, as OpenAI allows.
inline constexpr std::size_t MAX_APPEND_BYTES = 15 * 1024 * 1024;

// Parses one text message; `current` is what a session.update amends (fields
// the update leaves out keep their values).
ParsedEvent parse_client_event(std::string_view text, const SessionSettings& current);

// The session object of session.created/updated in the shape given.
nlohmann::ordered_json session_json(const SessionSettings& settings, Shape shape, std::string_view session_id);

// The server event names of a shape: "session.created" or
// "transcription_session.created", and "...updated".
std::string_view created_event(Shape shape);
std::string_view updated_event(Shape shape);

nlohmann::ordered_json error_event(const ProtocolError& error, const std::optional<std::string>& client_event_id);

}  // namespace orvella::realtime
