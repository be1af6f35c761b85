#pragma once
// What both engines do the same way, each step failing with the calling
// engine's error: preparing the upload, waiting for a turn at the model,
// and one rule for exceptions.

#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/result.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/engine_error.h"
#include "src/engines/turn_queue.h"

namespace orvella {

inline EngineError engine_error(Engine engine, EngineError::Kind kind, std::string detail) {
  return {engine, kind, std::move(detail)};
}

// How a failed preparation reads as the engine's error: FFmpeg's own failure
// as FFmpegError (a server fault when FFmpeg is missing or cannot be run),
// audio over the duration limit as AudioLoadError (over the limit), no room
// on the temporary disk as Overloaded while others hold it and as
// AudioLoadError when the audio needs more than the whole bound, and the
// intermediate file's error as IoError.
EngineError preparation_error(Engine engine, const audio::PrepareError& failure);

// The upload as the engine reads it (audio::prepare_audio, its lines logged
// under `log_target` in `span`). Canceled when `stop` was requested
// meanwhile, whatever the preparation gave.
Result<audio::PreparedAudio, EngineError> prepare_upload(Engine engine,
                                                         const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                         const std::filesystem::path& input,
                                                         std::string_view log_target,
                                                         const audio::PrepareLimits& limits,
                                                         const std::stop_token& stop, const log::Span* span);

// Whether FFmpeg reads audio out of the upload: the probe that starts
// prepare_upload, alone (nothing is converted, nothing logged). Fails as
// prepare_upload fails on it.
Result<void, EngineError> probe_upload(Engine engine, const std::optional<std::filesystem::path>& ffmpeg_dir,
                                       const std::filesystem::path& input, const audio::PrepareLimits& limits,
                                       const std::stop_token& stop);

// The caller's next turn at the engine's model, into `turn`: a turn still
// held there is given back first, so those waiting go ahead. Canceled, with
// `turn` empty, when `stop` is requested before the turn comes.
Result<void, EngineError> take_turn(Engine engine, TurnQueue& turns, std::optional<TurnQueue::Turn>& turn,
                                    const std::stop_token& stop,
                                    TurnQueue::Priority priority = TurnQueue::Priority::Normal);

// The one rule for exceptions: an engine call never throws. An exception
// that escapes `work` becomes the engine's ProcessingError carrying its text
// (what(), or "unknown exception"), after `drop` has discarded what the
// exception may have left half-used (the model the work was using; call
// this with a turn held when `drop` touches the model).
template <class Work, class Drop>
auto without_exceptions(Engine engine, Work&& work, Drop&& drop) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& e) {
    drop();
    return fail(engine_error(engine, EngineError::Kind::ProcessingError, e.what()));
  } catch (...) {
    drop();
    return fail(engine_error(engine, EngineError::Kind::ProcessingError, "unknown exception"));
  }
}

template <class Work>
auto without_exceptions(Engine engine, Work&& work) -> decltype(work()) {
  return without_exceptions(engine, std::forward<Work>(work), [] {});
}

}  // namespace orvella
