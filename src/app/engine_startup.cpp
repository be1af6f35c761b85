#include "src/app/engine_startup.h"

#include "common/log.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/cpu_share.h"
#include "src/app/config.h"

namespace orvella {

Result<Engines, EngineError> start_engines(const cli::Args& args,
                                                            const std::filesystem::path& model_dir) {
  constexpr std::string_view TARGET = "orvella";
  Engines engines;
  engines.ffmpeg_dir = audio::resolve_ffmpeg_dir(args.ffmpeg);

  // Both engines share one bound on FFmpeg children: as many at once as
  // there are cores, across all requests.
  audio::AudioBudget budget{std::make_shared<audio::ChildSlots>(audio::available_cores()), args.max_audio_seconds};

  auto transcription_provider = transcription_provider_for(args.transcription_device);
  const auto threads = choose_threads(args.threads, transcriber::MAX_MODEL_THREADS, 8);
  log::info(TARGET, "Transcription model threads: {} ({})", threads.threads, threads.reason);
  engines.transcriber = std::make_shared<transcriber::TranscriberEngine>(
      model_dir, engines.ffmpeg_dir, transcription_provider, budget,
      transcriber::ChunkSettings{args.chunk_seconds, args.chunk_at_silence}, threads.threads);

  auto diarization_provider = diarization_provider_for(args.diarization_device);
  engines.diarizer =
      std::make_shared<diarizer::DiarizerEngine>(model_dir, engines.ffmpeg_dir, diarization_provider, budget);

  if (engines.ffmpeg_dir)
    log::info(TARGET, "FFMPEG available at: {}", (*engines.ffmpeg_dir / "ffmpeg").string());
  else
    log::warn(TARGET, "FFMPEG not found - audio conversion will be unavailable");

  if (args.load_transcription_model) {
    log::info(TARGET, "--load-transcription-model flag set, pre-loading model...");
    auto loaded = engines.transcriber->preload();
    if (!loaded) return fail(std::move(loaded).error());
  }
  return engines;
}

}  // namespace orvella
