#include "src/app/engine_startup.h"

#include <chrono>
#include <cstdlib>

#include "common/log.h"
#include "common/temp_file.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/audio/ffmpeg_tools.h"
#include "src/engines/diarizer/model_files.h"
#include "src/engines/transcriber/model_files.h"
#include "src/engines/cpu_share.h"
#include "src/app/config.h"

namespace orvella {

Result<Engines, EngineError> start_engines(const cli::Args& args,
                                                            const std::filesystem::path& model_dir) {
  constexpr std::string_view TARGET = "orvella";
  Engines engines;
  // --ffmpeg wins; without it the executables are taken from PATH, as a shell would.
  const char* search_path = std::getenv("PATH");
  const auto ffmpeg = audio::locate_ffmpeg(args.ffmpeg, search_path ? search_path : "");
  engines.ffmpeg_dir = ffmpeg.dir;

  // Both engines share one bound on FFmpeg children: as many conversions
  // and cuts at once as there are cores, across all requests, one more kept
  // for conversions of short recordings, and a small allowance of probes
  // beside them (probes are short), so a short upload is never stuck behind
  // long or slow conversions. Each child has its time limit, and converted
  // audio a server-wide bound on temporary disk.
  audio::AudioBudget budget;
  constexpr std::size_t KEPT_FOR_SHORT = 1;
  budget.children = std::make_shared<audio::ChildSlots>(audio::available_cores(), KEPT_FOR_SHORT);
  budget.max_audio_seconds = args.max_audio_seconds;
  constexpr std::size_t PROBE_SLOTS = 2;
  budget.probes = std::make_shared<audio::ChildSlots>(PROBE_SLOTS);
  budget.timeout.base = std::chrono::seconds(args.ffmpeg_timeout_seconds);
  const auto temp_limit = args.max_temp_bytes ? args.max_temp_bytes : audio::default_temp_limit(temp_directory());
  budget.temp_space = std::make_shared<audio::TempSpace>(temp_limit.value_or(0));
  if (temp_limit && *temp_limit > 0)
    log::info(TARGET, "Temporary disk for converted audio: at most {} bytes in {}", *temp_limit,
              temp_directory().string());
  else
    log::warn(TARGET, "Temporary disk for converted audio is not bounded");
  engines.ffmpeg_children = budget.children;

  auto transcription_provider = transcription_provider_for(args.transcription_device);
  const auto threads = choose_threads(args.threads, transcriber::MAX_MODEL_THREADS, 8);
  log::info(TARGET, "Transcription model threads: {} ({})", threads.threads, threads.reason);
  engines.transcriber = std::make_shared<transcriber::TranscriberEngine>(
      model_dir, engines.ffmpeg_dir, transcription_provider, budget,
      transcriber::ChunkSettings{args.chunk_seconds, args.chunk_at_silence}, threads.threads);

  auto diarization_provider = diarization_provider_for(args.diarization_device);
  const auto diarization_threads = choose_threads(args.threads, diarizer::MAX_MODEL_THREADS, 8);
  log::info(TARGET, "Diarization model threads: {} ({})", diarization_threads.threads, diarization_threads.reason);
  engines.diarizer = std::make_shared<diarizer::DiarizerEngine>(model_dir, engines.ffmpeg_dir, diarization_provider,
                                                                budget, diarization_threads.threads);

  if (!engines.ffmpeg_dir)
    log::warn(TARGET, "FFMPEG not found - audio conversion will be unavailable; looked for {}", ffmpeg.how);
  else if (!audio::ffmpeg_tools_present(*engines.ffmpeg_dir))
    log::warn(TARGET, "FFMPEG incomplete in {}: ffmpeg and ffprobe are both needed - audio conversion will be unavailable",
              engines.ffmpeg_dir->string());
  else
    log::info(TARGET, "FFMPEG available at: {} (ffprobe: {}, {})", (*engines.ffmpeg_dir / "ffmpeg").string(),
              (*engines.ffmpeg_dir / "ffprobe").string(), ffmpeg.how);

  // The files /ready reports missing, told before the first request fails on them.
  for (const auto& file : transcriber::missing_model_files(model_dir))
    log::warn(TARGET, "Model file missing: {} - transcription will be unavailable", (model_dir / file).string());
  for (const auto& file : diarizer::missing_model_files(model_dir))
    log::warn(TARGET, "Model file missing: {} - diarization will be unavailable", (model_dir / file).string());

  if (args.load_transcription_model) {
    log::info(TARGET, "--load-transcription-model flag set, pre-loading model...");
    auto loaded = engines.transcriber->preload();
    if (!loaded) return fail(std::move(loaded).error());
  }
  return engines;
}

}  // namespace orvella
