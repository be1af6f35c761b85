/*
 * Turns each reference clip a client sent into the samples of a known voice. The clip's bytes go
 * to a temporary file, prepare_audio converts them under the request's limits with the duration
 * cap narrowed to MAX_REFERENCE_SECONDS, and the converted WAV is read back as 16-bit samples.
 * prepare_known_voices handles the clips in order and stops at the first failure, which carries
 * the clip's index and a reason written for the client. The stop token is checked before each clip
 * and after each conversion, so a stopped request reports Canceled rather than whatever the
 * interrupted conversion returned.
 */
#include "src/engines/diarizer/known_voices.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/engines/diarizer/log_target.h"
#include "common/temp_file_writer.h"
#include "diarization/wav.h"

namespace orvella::diarizer {
namespace {

using ReferenceKind = ReferenceError::Kind;

// The shared tail of both duration reasons, e.g. "a reference must last 2 to 10 seconds" with the
// current bounds.
std::string duration_rule() {
  return fmt::format("a reference must last {} to {} seconds", MIN_REFERENCE_SECONDS, MAX_REFERENCE_SECONDS);
}

// The clip's bytes in a temporary file of their own.
Result<TempFile, std::error_code> store(const SpeakerReference& reference) {
  // The suffix only names the file; a creation failure is returned as is.
  auto writer = TempFileWriter::create(reference.suffix);
  if (!writer) return fail(writer.error());
  if (auto written = writer->write(reference.audio); !written) return fail(written.error());
  // Closing hands over the finished file; a close failure becomes the result's error.
  return std::move(*writer).close();
}

Result<KnownVoice, ReferenceError> prepare_one(const std::optional<std::filesystem::path>& ffmpeg_dir,
                                               const audio::AudioBudget& budget, const SpeakerReference& reference,
                                               std::size_t index, const std::stop_token& stop) {
  const auto failed = [index](ReferenceKind kind, std::string reason) {
    return fail(ReferenceError{kind, index, std::move(reason)});
  };
  // The size is checked before anything touches the disk, so an oversized clip costs no temporary
  // file and no FFmpeg run.
  if (reference.audio.size() > MAX_REFERENCE_BYTES)
    return failed(ReferenceKind::Unusable, fmt::format("is larger than {} bytes", MAX_REFERENCE_BYTES));
  auto file = store(reference);
  if (!file) return failed(ReferenceKind::Io, fmt::format("could not be stored: {}", file.error().message()));

  // Keeps the request's budget and stop but lowers the duration cap to the reference bound, so a
  // long clip's conversion is cut short.
  audio::PrepareLimits limits = budget.for_request(stop);
  limits.max_audio_seconds = MAX_REFERENCE_SECONDS;
  auto prepared = audio::prepare_audio(ffmpeg_dir, file->path(), LOG_TARGET, limits);
  // This is checked before the result, so a stop during conversion reads as Canceled whatever
  // prepare_audio returned.
  if (stop.stop_requested()) return failed(ReferenceKind::Canceled, "stopped");
  if (!prepared) {
    const auto& failure = prepared.error();
    if (const auto* ffmpeg = failure.ffmpeg())
      return failed(ReferenceKind::Unusable, fmt::format("is not decodable audio: {}", audio::to_string(*ffmpeg)));
    if (failure.audio_too_long())
      return failed(ReferenceKind::Unusable, fmt::format("lasts more than {} seconds; {}", MAX_REFERENCE_SECONDS,
                                                duration_rule()));
    if (const auto* full = failure.temp_space_full())
      return failed(ReferenceKind::Io, fmt::format("could not be converted: {}", full->to_string()));
    // Any other failure is read as the intermediate file's error.
    return failed(ReferenceKind::Io, fmt::format("could not be converted: {}", failure.temp_file()->message()));
  }
  // The lower bound can only be checked on the converted length; e.g. a 1.25 s clip fails with
  // "lasts 1.25 seconds; a reference must last 2 to 10 seconds".
  if (prepared->duration_seconds() < MIN_REFERENCE_SECONDS)
    return failed(ReferenceKind::Unusable,
                  fmt::format("lasts {:.2f} seconds; {}", prepared->duration_seconds(), duration_rule()));

  // Reads the converted file, not the original upload.
  auto samples = diarization::read_wav_i16(prepared->path().string());
  if (!samples) return failed(ReferenceKind::Unusable, fmt::format("is not readable audio: {}", samples.error()));
  return KnownVoice{reference.name, std::move(samples->samples)};
}

}  // namespace

Result<std::vector<KnownVoice>, ReferenceError> prepare_known_voices(
    const std::optional<std::filesystem::path>& ffmpeg_dir, const audio::AudioBudget& budget,
    std::span<const SpeakerReference> references, std::stop_token stop) {
  std::vector<KnownVoice> voices;
  // Each clip yields exactly one voice on success, so this one allocation is enough.
  voices.reserve(references.size());
  for (std::size_t i = 0; i < references.size(); ++i) {
    // The index is that of the clip not yet started.
    if (stop.stop_requested()) return fail(ReferenceError{ReferenceKind::Canceled, i, "stopped"});
    auto voice = prepare_one(ffmpeg_dir, budget, references[i], i, stop);
    // The first failing clip's error is returned as is, and voices prepared so far are discarded.
    if (!voice) return fail(std::move(voice).error());
    voices.push_back(std::move(*voice));
  }
  return voices;
}

}  // namespace orvella::diarizer
