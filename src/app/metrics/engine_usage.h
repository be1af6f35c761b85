#pragma once
// What the endpoints tell the metrics about engine work: the audio each
// engine processed and the time it took, and uploads refused for their length.

#include "src/app/metrics/server_metrics.h"
#include "src/engines/diarizer/result.h"
#include "src/engines/engine_error.h"
#include "src/engines/transcriber/result.h"

namespace orvella::metrics {

inline void count_usage(ServerMetrics& metrics, const transcriber::TranscriptionResult& result) {
  metrics.record_engine(Engine::Transcriber, result.audio_seconds, result.runtime.total_time);
}

inline void count_usage(ServerMetrics& metrics, const diarizer::DiarizationResult& result) {
  metrics.record_engine(Engine::Diarizer, result.audio_seconds, result.analysis_duration_seconds);
}

// A failed request's engine error; only limit refusals are counted.
inline void count_failure(ServerMetrics& metrics, const EngineError& error) {
  if (error.over_limit) metrics.record_audio_too_long();
}

}  // namespace orvella::metrics
