#pragma once
// The server-sent events of a streamed transcription, as OpenAI's clients
// read them: each event one "data:" line of JSON and a blank line.
//   {"type":"transcript.text.delta","delta":...}        text as it is recognised
//   {"type":"transcript.text.segment","id","start","end","text","speaker"}
//   {"type":"transcript.text.done","text":...,"usage":{"type":"duration","seconds":...}}
//   {"type":"error","error":{...}}                      a failure after the start
// The deltas of one transcription, in order, add up to the done event's text.

#include <string>
#include <string_view>
#include <vector>

#include "src/app/openai/api_error.h"
#include "src/engines/merge/merge.h"
#include "src/engines/transcriber/chunk_observer.h"

namespace orvella::openai {

inline constexpr std::string_view EVENT_STREAM_TYPE = "text/event-stream";
// A comment line: keeps proxies from closing a stream whose next event is slow.
inline constexpr std::string_view KEEP_ALIVE_COMMENT = ": keep-alive\n\n";

// The delta events of one recognised chunk: one per segment when the
// segments' texts spell the chunk's text, else one for the whole chunk. Every
// chunk after the first begins with the space that joins it to the text so far.
std::vector<std::string> delta_events(const transcriber::ChunkReport& chunk);

// One event per merged segment, ids "seg_0", ... as in the diarized_json body.
std::vector<std::string> segment_events(const merge::MergedTranscript& merged);

// The last event: the whole text and its usage, counted as the other answers
// count it (whole seconds, rounded up).
std::string done_event(std::string_view text, double audio_seconds);

std::string error_event(const ApiError& error);

}  // namespace orvella::openai
