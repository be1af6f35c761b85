#pragma once
// POST /inference: transcription and diarization of one upload, in parallel
// unless the form asks for force_sequential, merged into a speaker-labelled
// transcript. Both engine calls run on the blocking pool (the upload
// pipeline's work, src/app/handlers/combined_run.h), awaited without blocking
// a thread. With word_speakers each word also carries the speaker it
// overlaps most.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.h"
#include "src/app/handlers/combined_run.h"  // InferenceError
#include "src/http/http_types.h"

namespace orvella::handlers {

boost::asio::awaitable<http::Response> inference(const AppState& state, http::RequestContext& context);

}  // namespace orvella::handlers
