/*
 * Steps shared by both engines, each turning a lower-level failure into an EngineError of the
 * calling engine. Preparation and probing both go through preparation_error, so FFmpeg, duration,
 * disk and file failures read the same whichever step met them. Both check the stop token after
 * their blocking call, so cancellation takes precedence over any other outcome.
 */
#include "src/engines/engine_steps.h"

namespace orvella {

EngineError preparation_error(Engine engine, const audio::PrepareError& failure) {
  using Kind = EngineError::Kind;
  // The causes are tested in a fixed order: FFmpeg, then duration, then temporary space. Whatever
  // remains is taken to be the intermediate file's error.
  if (const auto* ffmpeg = failure.ffmpeg()) {
    auto error = engine_error(engine, Kind::FFmpegError, audio::to_string(*ffmpeg));
    error.server_fault = audio::is_server_fault(*ffmpeg);
    return error;
  }
  if (const auto* too_long = failure.audio_too_long()) {
    auto refused = engine_error(engine, Kind::AudioLoadError, too_long->to_string());
    // over_limit tells callers the refusal comes from a server limit, not from unreadable audio.
    refused.over_limit = true;
    return refused;
  }
  if (const auto* full = failure.temp_space_full())
    return engine_error(engine, full->busy ? Kind::Overloaded : Kind::AudioLoadError, full->to_string());
  // Reached only when none of the other three causes is set.
  return engine_error(engine, Kind::IoError, failure.temp_file()->message());
}

Result<audio::PreparedAudio, EngineError> prepare_upload(Engine engine,
                                                         const std::optional<std::filesystem::path>& ffmpeg_dir,
                                                         const std::filesystem::path& input,
                                                         std::string_view log_target,
                                                         const audio::PrepareLimits& limits,
                                                         const std::stop_token& stop, const log::Span* span) {
  // The span may be null; it is passed through unchanged.
  auto prepared = audio::prepare_audio(ffmpeg_dir, input, log_target, limits, span);
  if (stop.stop_requested()) return fail(EngineError::canceled(engine));
  if (!prepared) return fail(preparation_error(engine, prepared.error()));
  return std::move(*prepared);
}

Result<void, EngineError> probe_upload(Engine engine, const std::optional<std::filesystem::path>& ffmpeg_dir,
                                       const std::filesystem::path& input, const audio::PrepareLimits& limits,
                                       const std::stop_token& stop) {
  // With no FFmpeg directory nothing can be probed. This builds the same not-found FFmpeg failure
  // that preparation reports, mapped the same way.
  if (!ffmpeg_dir) return fail(preparation_error(engine, audio::PrepareError{audio::FFmpegError::not_found()}));
  // A probe-specific bound is used when it has slots; with zero slots the probe counts against the
  // general FFmpeg children bound.
  auto info = audio::probe_audio(*ffmpeg_dir, input, limits.probes.slots ? limits.probes : limits.children);
  if (stop.stop_requested()) return fail(EngineError::canceled(engine));
  if (!info) return fail(preparation_error(engine, audio::PrepareError{std::move(info.error())}));
  return {};
}

Result<void, EngineError> take_turn(Engine engine, TurnQueue& turns, std::optional<TurnQueue::Turn>& turn,
                                    const std::stop_token& stop, TurnQueue::Priority priority) {
  // Resetting before take releases the old turn even when the wait is then canceled, which leaves
  // turn empty as documented.
  turn.reset();
  turn = turns.take(stop, priority);
  if (!turn) return fail(EngineError::canceled(engine));
  return {};
}

}  // namespace orvella
