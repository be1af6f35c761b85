/*
 * Turns transcription progress into server-sent event strings: deltas for each recognised chunk,
 * one event per merged segment, a done event with the text and usage, and an error event for a
 * failure after the start. Each builder fills an ordered JSON object, so keys keep their written
 * order, and hands it to event for framing.
 */
#include "src/app/openai/stream_events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/app/openai/transcription_bodies.h"

namespace orvella::openai {
namespace {

// dump(-1) writes compact JSON, where line breaks inside strings are escaped, so each body stays
// on the single data line that the blank line ends.
std::string event(const nlohmann::ordered_json& body) {
  // Invalid UTF-8 in recognised text must not end the stream with an exception.
  return fmt::format("data: {}\n\n", body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string delta_event(std::string delta) {
  nlohmann::ordered_json body;
  body["type"] = "transcript.text.delta";
  body["delta"] = std::move(delta);
  return event(body);
}

}  // namespace

std::vector<std::string> delta_events(const transcriber::ChunkReport& chunk) {
  // Example: chunk 1 with segments "Hello," and "world." and text "Hello, world." gives the deltas
  // " Hello," and " world."; as chunk 0 it would give "Hello," then " world.".
  const std::string lead = chunk.index == 0 ? "" : " ";
  std::string spelled;
  for (const auto& segment : chunk.segments) {
    if (!spelled.empty()) spelled += ' ';
    spelled += segment.text;
  }
  std::vector<std::string> events;
  if (chunk.segments.size() > 1 && spelled == chunk.text) {
    for (std::size_t i = 0; i < chunk.segments.size(); ++i)
      events.push_back(delta_event((i == 0 ? lead : " ") + chunk.segments[i].text));
  } else if (!(lead + chunk.text).empty()) {
    events.push_back(delta_event(lead + chunk.text));
  }
  return events;
}

std::vector<std::string> segment_events(const merge::MergedTranscript& merged) {
  std::vector<std::string> events;
  for (std::size_t i = 0; i < merged.segments.size(); ++i) {
    const auto& segment = merged.segments[i];
    nlohmann::ordered_json body;
    body["type"] = "transcript.text.segment";
    body["id"] = fmt::format("seg_{}", i);
    body["start"] = segment.start;
    body["end"] = segment.end;
    body["text"] = segment.text;
    body["speaker"] = segment.speaker;
    events.push_back(event(body));
  }
  return events;
}

std::string done_event(std::string_view text, double audio_seconds) {
  nlohmann::ordered_json body;
  body["type"] = "transcript.text.done";
  body["text"] = std::string(text);
  body["usage"] = duration_usage(audio_seconds);
  return event(body);
}

std::string error_event(const ApiError& error) {
  nlohmann::ordered_json body;
  body["type"] = "error";
  body["error"] = to_json(error)["error"];
  return event(body);
}

}  // namespace orvella::openai
