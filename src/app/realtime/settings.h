#pragma once
// How live transcription sessions are bounded (--max-realtime-sessions; the
// idle timeout is the connections' --idle-timeout).

#include <chrono>
#include <cstddef>

namespace orvella::realtime {

struct RealtimeSettings {
  std::size_t max_sessions = 16;
  std::chrono::seconds idle_timeout{60};
  // Audio not yet transcribed a session may hold, in seconds.
  double max_buffered_seconds = 60.0;
  // The server keeps the recognizer loaded (--load-transcription-model).
  bool keep_model = false;
};

}  // namespace orvella::realtime
