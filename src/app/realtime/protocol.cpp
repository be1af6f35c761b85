/*
 * Parses the JSON events a realtime transcription client sends, and writes the session and error
 * JSON sent back. parse_client_event checks the envelope, keeps event_id for error replies and
 * passes the type to read_event. A session update is read in one of two shapes onto a copy of the
 * current settings: Current (session.update, fields under session.audio.input) or Earlier
 * (transcription_session.update, flat fields). session_json writes settings back in the same
 * shape. Every failure becomes a ProtocolError whose param gives the dotted path of the field at
 * fault.
 */
#include "src/app/realtime/protocol.h"

#include <fmt/format.h>

#include "src/app/handlers/data_url.h"

namespace orvella::realtime {
namespace {

using JsonValue = nlohmann::json;

// The only value that session.include accepts.
constexpr std::string_view LOGPROBS = "item.input_audio_transcription.logprobs";
// Quoted in the error for an unknown event type.
constexpr std::string_view CLIENT_EVENTS =
    "'session.update', 'transcription_session.update', 'input_audio_buffer.append', 'input_audio_buffer.commit', "
    "'input_audio_buffer.clear'";
// Inclusive millisecond bounds: prefix_padding_ms runs from 0 to MAX_PADDING_MS, and
// silence_duration_ms from MIN_SILENCE_MS to MAX_SILENCE_MS.
constexpr std::uint32_t MAX_PADDING_MS = 10'000;
constexpr std::uint32_t MIN_SILENCE_MS = 100;
constexpr std::uint32_t MAX_SILENCE_MS = 10'000;

// Most rejected values use code invalid_value; callers pass missing_required_parameter or
// invalid_type where those fit.
ProtocolError invalid(std::string param, std::string message, std::string code = "invalid_value") {
  return ProtocolError{std::move(code), std::move(message), std::move(param)};
}

// Example: wrong_type("session.audio", "an object") gives code invalid_type and the message
// "Invalid type for 'session.audio': expected an object.".
ProtocolError wrong_type(const std::string& param, std::string_view expected) {
  return invalid(param, fmt::format("Invalid type for '{}': expected {}.", param, expected), "invalid_type");
}

// A field of an object that may be absent or null (nullptr), or of the wrong type.
const JsonValue* member(const JsonValue& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Absent and null both read as an empty optional, so the caller keeps its earlier value; any other
// non-string is an invalid_type error on param.
Result<std::optional<std::string>, ProtocolError> optional_string(const JsonValue& object, std::string_view name,
                                                                  const std::string& param) {
  const JsonValue* value = member(object, name);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return fail(wrong_type(param, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

// type defaults to audio/pcm. The G.711 types fix the rate at 8000 and never read rate. audio/pcm
// takes rate 24000, the default, or 16000, compared as numbers, so 16000.0 is accepted as well.
// Example: {"type":"audio/pcmu","rate":24000} yields Mulaw at 8000.
Result<void, ProtocolError> read_pcm_format(const JsonValue& format, const std::string& param, live::InputFormat& out) {
  if (!format.is_object()) return fail(wrong_type(param, "an object"));
  auto type = optional_string(format, "type", param + ".type");
  if (!type) return fail(std::move(type).error());
  const std::string kind = type->value_or("audio/pcm");
  if (kind == "audio/pcmu" || kind == "audio/pcma") {
    out = {kind == "audio/pcmu" ? live::Encoding::Mulaw : live::Encoding::Alaw, 8000};
    return {};
  }
  if (kind != "audio/pcm")
    return fail(invalid(param + ".type",
                        fmt::format("Unsupported audio format '{}': the formats served are 'audio/pcm' (rate 24000 "
                                    "or 16000), 'audio/pcmu' and 'audio/pcma'.",
                                    kind)));
  std::uint32_t rate = 24000;
  if (const JsonValue* given = member(format, "rate"); given && !given->is_null()) {
    if (!given->is_number()) return fail(wrong_type(param + ".rate", "a number"));
    const double value = given->get<double>();
    if (value != 24000 && value != 16000)
      return fail(invalid(param + ".rate", fmt::format("Unsupported rate {}: 'audio/pcm' is served at 24000 or 16000.",
                                                       given->dump())));
    rate = static_cast<std::uint32_t>(value);
  }
  out = {live::Encoding::Pcm16, rate};
  return {};
}

Result<void, ProtocolError> read_earlier_format(const JsonValue& format, const std::string& param, live::InputFormat& out) {
  if (!format.is_string()) return fail(wrong_type(param, "a string"));
  const auto name = format.get<std::string>();
  if (name == "pcm16") out = {live::Encoding::Pcm16, 24000};
  else if (name == "g711_ulaw") out = {live::Encoding::Mulaw, 8000};
  else if (name == "g711_alaw") out = {live::Encoding::Alaw, 8000};
  else
    return fail(invalid(param, fmt::format("Unsupported audio format '{}': the formats served are 'pcm16', "
                                           "'g711_ulaw' and 'g711_alaw'.",
                                           name)));
  return {};
}

// Absent or null keeps fallback, which is the setting's current value. The value must be a JSON
// integer, so 250.0, which parses as a float, is an invalid_type error. low and high are inclusive
// and are compared in 64 bits, so a negative value is refused rather than wrapped.
Result<std::uint32_t, ProtocolError> milliseconds(const JsonValue& object, std::string_view name, const std::string& param,
                                                  std::uint32_t fallback, std::uint32_t low, std::uint32_t high) {
  const JsonValue* value = member(object, name);
  if (!value || value->is_null()) return fallback;
  if (!value->is_number_integer() && !value->is_number_unsigned()) return fail(wrong_type(param, "an integer"));
  const auto ms = value->get<std::int64_t>();
  if (ms < low || ms > high)
    return fail(invalid(param, fmt::format("Invalid '{}': {} is outside {} to {}.", param, ms, low, high)));
  return static_cast<std::uint32_t>(ms);
}

// null switches server_vad off, so the client commits turns itself. An object starts from the
// present settings, or from defaults when detection was off, and changes only the fields it gives.
// Every field is checked on a local copy before out is assigned, so an error leaves out as it was.
Result<void, ProtocolError> read_turn_detection(const JsonValue& value, const std::string& param,
                                                std::optional<live::TurnDetection>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (!value.is_object()) return fail(wrong_type(param, "an object or null"));
  auto type = optional_string(value, "type", param + ".type");
  if (!type) return fail(std::move(type).error());
  // An absent type reads as server_vad, so when this test fails the optional holds the type sent,
  // and the dereference in the message has a value.
  if (type->value_or("server_vad") != "server_vad")
    return fail(invalid(param + ".type", fmt::format("Unsupported turn detection '{}': 'server_vad' is served, or "
                                                     "null for commits by the client.",
                                                     **type)));
  live::TurnDetection settings = out.value_or(live::TurnDetection{});
  if (const JsonValue* threshold = member(value, "threshold"); threshold && !threshold->is_null()) {
    if (!threshold->is_number()) return fail(wrong_type(param + ".threshold", "a number"));
    const double t = threshold->get<double>();
    if (t < 0.0 || t > 1.0)
      return fail(invalid(param + ".threshold", fmt::format("Invalid '{}.threshold': {} is outside 0 to 1.", param, t)));
    settings.threshold = t;
  }
  auto padding = milliseconds(value, "prefix_padding_ms", param + ".prefix_padding_ms", settings.prefix_padding_ms, 0,
                              MAX_PADDING_MS);
  if (!padding) return fail(std::move(padding).error());
  auto silence = milliseconds(value, "silence_duration_ms", param + ".silence_duration_ms",
                              settings.silence_duration_ms, MIN_SILENCE_MS, MAX_SILENCE_MS);
  if (!silence) return fail(std::move(silence).error());
  settings.prefix_padding_ms = *padding;
  settings.silence_duration_ms = *silence;
  out = settings;
  return {};
}

// null leaves model, language and prompt unchanged. In an object, each is replaced only when given
// as a string; absent or null members keep their values.
Result<void, ProtocolError> read_transcription(const JsonValue& value, const std::string& param, SessionSettings& out) {
  if (value.is_null()) return {};
  if (!value.is_object()) return fail(wrong_type(param, "an object"));
  // If a later member fails, earlier ones have already been assigned, but only into the copy that
  // read_session_update drops on failure.
  for (auto [name, field] : {std::pair{"model", &out.model}, std::pair{"language", &out.language},
                             std::pair{"prompt", &out.prompt}}) {
    auto text = optional_string(value, name, param + "." + name);
    if (!text) return fail(std::move(text).error());
    if (*text) *field = std::move(**text);
  }
  return {};
}

// null or an empty array clears include. Otherwise every item must be the logprobs string, and the
// new list replaces the old one, duplicates kept.
Result<void, ProtocolError> read_include(const JsonValue& value, const std::string& param, SessionSettings& out) {
  if (value.is_null()) {
    out.include.clear();
    return {};
  }
  if (!value.is_array()) return fail(wrong_type(param, "an array of strings"));
  std::vector<std::string> include;
  for (const auto& item : value) {
    if (!item.is_string() || item.get<std::string>() != LOGPROBS)
      return fail(invalid(param, fmt::format("Invalid '{}': the only value served is '{}'.", param, LOGPROBS)));
    include.push_back(item.get<std::string>());
  }
  out.include = std::move(include);
  return {};
}

// settings arrives by value as a copy of the current settings. The readers change it field by
// field, and it is returned only on success, so a rejected update leaves the caller's settings as
// they were.
Result<SessionUpdate, ProtocolError> read_session_update(const JsonValue& event, Shape shape, SessionSettings settings) {
  const JsonValue* session = member(event, "session");
  // A present but null session fails the object check on the next line as invalid_type, not as
  // missing.
  if (!session) return fail(invalid("session", "Missing required parameter: 'session'.", "missing_required_parameter"));
  if (!session->is_object()) return fail(wrong_type("session", "an object"));
  Result<void, ProtocolError> read;
  if (shape == Shape::Current) {
    auto type = optional_string(*session, "type", "session.type");
    if (!type) return fail(std::move(type).error());
    // Only transcription sessions are served; an absent type counts as one.
    if (type->value_or("transcription") != "transcription")
      return fail(invalid("session.type", fmt::format("Unsupported session type '{}': only 'transcription' sessions "
                                                      "are served.",
                                                      **type)));
    const JsonValue* audio = member(*session, "audio");
    // input is looked up only when audio is an object; an audio that is neither an object nor null
    // is refused on the next line.
    const JsonValue* input = audio && audio->is_object() ? member(*audio, "input") : nullptr;
    if (audio && !audio->is_null() && !audio->is_object()) return fail(wrong_type("session.audio", "an object"));
    if (input && !input->is_null()) {
      if (!input->is_object()) return fail(wrong_type("session.audio.input", "an object"));
      // A null format keeps the current one, whereas a null turn_detection below switches
      // detection off.
      if (const JsonValue* format = member(*input, "format"); format && !format->is_null())
        if (read = read_pcm_format(*format, "session.audio.input.format", settings.format); !read)
          return fail(std::move(read).error());
      if (const JsonValue* transcription = member(*input, "transcription"))
        if (read = read_transcription(*transcription, "session.audio.input.transcription", settings); !read)
          return fail(std::move(read).error());
      if (const JsonValue* turns = member(*input, "turn_detection"))
        if (read = read_turn_detection(*turns, "session.audio.input.turn_detection", settings.turn_detection); !read)
          return fail(std::move(read).error());
    }
  } else {
    // The earlier shape holds the same three settings at the top of session, under their older
    // names.
    if (const JsonValue* format = member(*session, "input_audio_format"); format && !format->is_null())
      if (read = read_earlier_format(*format, "session.input_audio_format", settings.format); !read)
        return fail(std::move(read).error());
    if (const JsonValue* transcription = member(*session, "input_audio_transcription"))
      if (read = read_transcription(*transcription, "session.input_audio_transcription", settings); !read)
        return fail(std::move(read).error());
    if (const JsonValue* turns = member(*session, "turn_detection"))
      if (read = read_turn_detection(*turns, "session.turn_detection", settings.turn_detection); !read)
        return fail(std::move(read).error());
  }
  // include sits directly under session in both shapes.
  if (const JsonValue* include = member(*session, "include"))
    if (read = read_include(*include, "session.include", settings); !read) return fail(std::move(read).error());
  // The shape travels with the settings, so the reply can use the matching updated event name.
  return SessionUpdate{shape, std::move(settings)};
}

// Dispatches on the type string. Commit and clear carry no fields, so nothing else in those events
// is read.
Result<ClientEvent, ProtocolError> read_event(const JsonValue& event, const std::string& type,
                                              const SessionSettings& current) {
  if (type == "session.update" || type == "transcription_session.update") {
    // session.update selects the Current shape, and transcription_session.update the Earlier one.
    auto update = read_session_update(event, type == "session.update" ? Shape::Current : Shape::Earlier, current);
    if (!update) return fail(std::move(update).error());
    return ClientEvent{std::move(*update)};
  }
  if (type == "input_audio_buffer.commit") return ClientEvent{CommitAudio{}};
  if (type == "input_audio_buffer.clear") return ClientEvent{ClearAudio{}};
  if (type == "input_audio_buffer.append") {
    const JsonValue* audio = member(event, "audio");
    if (!audio) return fail(invalid("audio", "Missing required parameter: 'audio'.", "missing_required_parameter"));
    if (!audio->is_string()) return fail(wrong_type("audio", "a base64 string"));
    // MAX_APPEND_BYTES is passed to decode_base64 as its limit, and any failure it reports becomes
    // one invalid_value error on audio.
    auto bytes = handlers::decode_base64(audio->get_ref<const std::string&>(), MAX_APPEND_BYTES);
    if (!bytes)
      return fail(invalid("audio", "Invalid 'audio': expected base64-encoded audio bytes, at most 15 MiB of them."));
    return ClientEvent{AppendAudio{std::move(*bytes)}};
  }
  // Any other type is refused, and the error lists the events that are served.
  return fail(invalid("type", fmt::format("Invalid value: '{}'. A transcription session takes the events {}.", type,
                                          CLIENT_EVENTS)));
}

}  // namespace

// Parsing with exceptions off marks bad JSON as discarded instead of throwing. event_id is read
// before the type is checked, so every later error can be echoed with it; an event_id that is not
// a string is dropped without an error.
ParsedEvent parse_client_event(std::string_view text, const SessionSettings& current) {
  JsonValue event = JsonValue::parse(text, nullptr, false);
  if (event.is_discarded())
    return {std::nullopt, fail(ProtocolError{"invalid_json", "The event is not valid JSON.", std::nullopt})};
  if (!event.is_object())
    return {std::nullopt, fail(ProtocolError{"invalid_json", "The event must be a JSON object.", std::nullopt})};
  std::optional<std::string> event_id;
  if (const JsonValue* id = member(event, "event_id"); id && id->is_string()) event_id = id->get<std::string>();
  const JsonValue* type = member(event, "type");
  if (!type) return {event_id, fail(invalid("type", "Missing required parameter: 'type'.", "missing_required_parameter"))};
  if (!type->is_string()) return {event_id, fail(wrong_type("type", "a string"))};
  return {event_id, read_event(event, type->get<std::string>(), current)};
}

// Event names follow the shape the client used: session.* for Current, transcription_session.* for
// Earlier.
std::string_view created_event(Shape shape) {
  return shape == Shape::Current ? "session.created" : "transcription_session.created";
}

std::string_view updated_event(Shape shape) {
  return shape == Shape::Current ? "session.updated" : "transcription_session.updated";
}

namespace {

// Detection that is off is written as null, the same value read_turn_detection takes to switch it
// off.
nlohmann::ordered_json turn_detection_json(const std::optional<live::TurnDetection>& turns) {
  if (!turns) return nullptr;
  return {{"type", "server_vad"},
          {"threshold", turns->threshold},
          {"prefix_padding_ms", turns->prefix_padding_ms},
          {"silence_duration_ms", turns->silence_duration_ms}};
}

nlohmann::ordered_json transcription_json(const SessionSettings& settings) {
  return {{"model", settings.model}, {"language", settings.language}, {"prompt", settings.prompt}};
}

// The earlier shape has no rate field, so a Pcm16 format is named pcm16 whatever its rate.
std::string_view earlier_format_name(const live::InputFormat& format) {
  switch (format.encoding) {
    case live::Encoding::Mulaw: return "g711_ulaw";
    case live::Encoding::Alaw: return "g711_alaw";
    case live::Encoding::Pcm16: break;
  }
  return "pcm16";
}

// Only audio/pcm carries a rate; the G.711 types are written by type alone, as read_pcm_format
// reads them.
nlohmann::ordered_json format_json(const live::InputFormat& format) {
  switch (format.encoding) {
    case live::Encoding::Mulaw: return {{"type", "audio/pcmu"}};
    case live::Encoding::Alaw: return {{"type", "audio/pcma"}};
    case live::Encoding::Pcm16: break;
  }
  return {{"type", "audio/pcm"}, {"rate", format.rate}};
}

}  // namespace

// Both shapes carry the session id, the object name and the include list, and both write noise
// reduction as null.
nlohmann::ordered_json session_json(const SessionSettings& settings, Shape shape, std::string_view session_id) {
  nlohmann::ordered_json session;
  if (shape == Shape::Current) {
    session["type"] = "transcription";
    session["id"] = session_id;
    session["object"] = "realtime.transcription_session";
    session["audio"] = {{"input",
                         {{"format", format_json(settings.format)},
                          {"transcription", transcription_json(settings)},
                          {"turn_detection", turn_detection_json(settings.turn_detection)},
                          {"noise_reduction", nullptr}}}};
  } else {
    session["id"] = session_id;
    session["object"] = "realtime.transcription_session";
    session["input_audio_format"] = earlier_format_name(settings.format);
    session["input_audio_transcription"] = transcription_json(settings);
    session["turn_detection"] = turn_detection_json(settings.turn_detection);
    session["input_audio_noise_reduction"] = nullptr;
  }
  session["include"] = settings.include;
  return session;
}

// param and event_id are written as null when absent, so the error object always has the same
// members.
nlohmann::ordered_json error_event(const ProtocolError& error, const std::optional<std::string>& client_event_id) {
  nlohmann::ordered_json body = {{"type", "invalid_request_error"}, {"code", error.code}, {"message", error.message}};
  body["param"] = error.param ? nlohmann::ordered_json(*error.param) : nlohmann::ordered_json(nullptr);
  body["event_id"] = client_event_id ? nlohmann::ordered_json(*client_event_id) : nlohmann::ordered_json(nullptr);
  return {{"type", "error"}, {"error", std::move(body)}};
}

}  // namespace orvella::realtime
