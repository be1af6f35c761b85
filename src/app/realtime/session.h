#pragma once
// One live transcription session on an accepted WebSocket: OpenAI's realtime
// transcription events in, audio into the session's input buffer
// (src/engines/live/input_buffer.h), utterances to the recognizer, events out.
//
// Everything runs on the connection's executor except recognition, which runs
// on the blocking pool in the recognizer's turns: an utterance that ended in
// an Urgent turn, the text so far of one still going on (about every second
// of its audio) only when the recognizer is free. One recognition runs per
// session at a time, finished utterances first; a partial run in progress is
// stopped when an utterance ends, so partial text never delays a transcript.
//
// Partial text goes out as deltas of whole words, all but the last word of
// each partial result and only where it extends what was sent; the last delta
// completes the transcript when the final text begins with what was sent (it
// nearly always does). Clients that need the exact text read `transcript` of
// the completed event.
//
// Bounds: at most max_buffered_seconds of audio not yet transcribed (an
// append beyond it is refused with the error event code
// "input_audio_buffer_full"); a session that sends nothing for the idle
// timeout is closed (1000, "idle timeout"); when the socket ends, every
// buffer is freed and recognition in progress is stopped before run returns.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/log.h"
#include "src/app/metrics/realtime_metrics.h"
#include "src/app/realtime/protocol.h"
#include "src/engines/transcriber/engine.h"
#include "src/http/blocking_pool.h"
#include "src/http/http_types.h"

namespace orvella::realtime {

inline constexpr std::string_view LOG_TARGET = "orvella::realtime";
// Partial text is recognised every this many milliseconds of an utterance's audio.
inline constexpr std::uint64_t PARTIAL_INTERVAL_MS = 1000;

struct SessionOptions {
  std::shared_ptr<transcriber::TranscriberEngine> engine;
  http::BlockingPool* pool = nullptr;
  std::shared_ptr<metrics::RealtimeMetrics> metrics;  // may be null
  std::chrono::seconds idle_timeout{60};
  double max_buffered_seconds = 60.0;
  bool keep_model = false;  // the server keeps the recognizer loaded anyway
  Shape shape = Shape::Current;  // the names of the first events
  const log::Span* span = nullptr;
};

// Serves the session until the WebSocket ends.
boost::asio::awaitable<void> run_session(http::WebSocket& socket, SessionOptions options);

}  // namespace orvella::realtime
