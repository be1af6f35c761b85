#include "src/app/jobs/job_run.h"

#include <future>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/elapsed.h"
#include "common/log.h"
#include "common/temp_file.h"
#include "src/app/engine_pair.h"
#include "src/app/handlers/diarization_hints.h"
#include "src/app/handlers/error_response.h"
#include "src/app/jobs/chunk_codec.h"
#include "src/app/jobs/job_result.h"
#include "src/app/jobs/job_options.h"
#include "src/app/jobs/patient_store.h"
#include "src/app/metrics/engine_usage.h"
#include "src/engines/transcriber/chunk_observer.h"

namespace orvella::jobs {
namespace {

// The stop of a run whose lease is gone: nothing more may be written.
constexpr std::string_view LEASE_LOST_TEXT = "the job is no longer held by this worker";

JobFailure failure_of(const EngineError& error, std::string message) {
  return {static_cast<unsigned>(handlers::status_for(error).status), std::move(message)};
}

// Keeps the job's progress and chunks in the store as the transcriber reports
// them, and hands back chunks an earlier run of the job already recognised.
class StoredChunks final : public transcriber::ChunkObserver {
 public:
  StoredChunks(JobStore& store, const Lease& lease, JobProgress progress, std::vector<ChunkResult> kept)
      : store_(store), lease_(lease), progress_(progress), kept_(std::move(kept)) {}

  void planned(std::size_t total, double audio_seconds) override {
    std::lock_guard lock(mutex_);
    progress_.stage = JobStage::Transcribing;
    progress_.audio_seconds = audio_seconds;
    progress_.chunks_total = total;
    progress_.chunks_done = 0;
    progress_.audio_seconds_done = 0.0;
    // The kept chunks count as done from the start, so that a resumed job's
    // progress never goes back below what its earlier run reached. Chunks of
    // another plan (other chunk settings) do not fit this one.
    for (const auto& chunk : kept_) {
      if (chunk.plan_total != total || chunk.audio_seconds != audio_seconds) continue;
      auto report = decode_chunk(chunk.body);
      if (!report || report->index != chunk.index || usable_.count(chunk.index)) continue;
      progress_.chunks_done += 1;
      progress_.audio_seconds_done += report->length;
      usable_.emplace(chunk.index, std::move(*report));
    }
    write(store_.set_progress(lease_, progress_));
  }

  std::optional<transcriber::ChunkReport> recorded(std::size_t index) override {
    std::lock_guard lock(mutex_);
    auto found = usable_.find(index);
    if (found == usable_.end()) return std::nullopt;
    log::info(JOBS_LOG_TARGET, "Job {}: chunk {}/{} was recognised by an earlier run, not recognised again",
              lease_.job_id, index + 1, found->second.total);
    return found->second;
  }

  Result<void, std::string> finished(const transcriber::ChunkReport& report) override {
    std::lock_guard lock(mutex_);
    progress_.chunks_done += 1;
    progress_.audio_seconds_done += report.length;
    auto kept = store_.put_chunk(lease_, {report.index, report.total, report.audio_seconds, encode_chunk(report)},
                                 progress_);
    if (!kept) {
      lost_ = lost_ || kept.error().kind == StoreError::Kind::LeaseLost;
      return fail(lost_ ? std::string(LEASE_LOST_TEXT) : kept.error().message);
    }
    log::info(JOBS_LOG_TARGET, "Job {}: chunk {}/{} recognised", lease_.job_id, report.index + 1, report.total);
    return {};
  }

  // Progress writes after the transcription (diarizing, merging).
  void stage(JobStage stage) {
    std::lock_guard lock(mutex_);
    progress_.stage = stage;
    write(store_.set_progress(lease_, progress_));
  }

  bool lease_lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  void write(const StoreResult<void>& written) {
    if (!written && written.error().kind == StoreError::Kind::LeaseLost) lost_ = true;
  }

  JobStore& store_;
  const Lease& lease_;
  std::mutex mutex_;
  JobProgress progress_;
  std::vector<ChunkResult> kept_;
  std::map<std::size_t, transcriber::ChunkReport> usable_;  // by index, decoded
  bool lost_ = false;
};

// The engines' work is counted as the synchronous endpoints count it.
template <class Value>
void count_usage(const JobEngines& engines, const Result<Value, EngineError>& outcome) {
  if (engines.metrics && outcome) metrics::count_usage(*engines.metrics, *outcome);
}
void count_failure(const JobEngines& engines, const EngineError& error) {
  if (engines.metrics) metrics::count_failure(*engines.metrics, error);
}

// The run's one result, kept as it came out of the engines; every format is
// rendered from it when read.
StoreResult<void> succeed(JobStore& store, const Lease& lease, const JobResult& result) {
  return store.succeed(lease, {{std::string(JOB_RESULT_NAME), encode_job_result(result)}});
}

void log_outcome(const Lease& lease, const StoreResult<void>& written, std::string_view what) {
  if (written)
    log::info(JOBS_LOG_TARGET, "Job {} {}", lease.job_id, what);
  else if (written.error().kind == StoreError::Kind::LeaseLost)
    log::info(JOBS_LOG_TARGET, "Job {} stopped: it is no longer held by this worker", lease.job_id);
  else
    log::error(JOBS_LOG_TARGET, "Job {}: its outcome could not be kept: {}", lease.job_id, written.error().message);
}

void finish_failed(JobStore& store, const Lease& lease, StoredChunks& chunks, JobFailure failure,
                   std::stop_token stop) {
  if (stop.stop_requested() || chunks.lease_lost()) {
    log::info(JOBS_LOG_TARGET, "Job {} stopped before it finished", lease.job_id);
    return;
  }
  log::error(JOBS_LOG_TARGET, "Job {} failed: {}", lease.job_id, failure.message);
  log_outcome(lease, store.fail_job(lease, failure), "failed");
}

// The diarization's options from the job's speaker fields and its kept clips,
// read and converted as the synchronous endpoint of its task does it (a
// transcription reads none). They were checked when the job was submitted,
// so a failure here is the store's or FFmpeg's, told as that endpoint tells it.
Result<diarizer::DiarizationOptions, JobFailure> speaker_hints(JobStore& store, const JobEngines& engines,
                                                               const JobRecord& job, handlers::UploadForm& form,
                                                               std::stop_token stop) {
  diarizer::DiarizationOptions options;
  if (job.task == JobTask::Transcribe) return options;
  auto clips = store.references(job.id);
  if (!clips) return fail(JobFailure{500, fmt::format("IO error: {}", clips.error().message)});
  // Each clip as the file part it came as, so that the one reader pairs it
  // with its name and gives it its suffix again.
  for (auto& clip : *clips)
    form.references.push_back({"reference" + clip.suffix, std::move(clip.audio), false});
  form.reference_parts = form.references.size();
  auto read = handlers::read_diarization_hints(form);
  if (!read) return fail(JobFailure{400, read.error().message});
  options.min_speakers = read->min_speakers;
  options.max_speakers = read->max_speakers;
  if (read->known_speakers.empty()) return options;
  log::info(JOBS_LOG_TARGET, "Job {}: {} known speakers", job.id, read->known_speakers.size());
  auto voices = engines.diarizer->prepare_known_voices(read->known_speakers, stop);
  if (!voices) {
    auto failure = handlers::known_voices_failure(voices.error());
    if (const auto* wrong = std::get_if<handlers::HintError>(&failure)) return fail(JobFailure{400, wrong->message});
    const auto& cause = std::get<handlers::EndpointFailure>(failure).cause;
    return fail(failure_of(cause, job.task == JobTask::Inference ? InferenceError{cause}.to_string()
                                                                 : cause.to_string()));
  }
  options.known_voices = std::move(*voices);
  return options;
}

}  // namespace

void run_job(JobStore& shared_store, const JobEngines& engines, const Claim& claim, std::stop_token stop) {
  // A store that is away for a while is waited for, not taken for a failure.
  PatientStore store(shared_store, stop);
  const auto& job = claim.job;
  const auto& lease = claim.lease;
  log::info(JOBS_LOG_TARGET, "Job {} started: {} of {} ({} bytes)", job.id, to_string(job.task), job.file_name,
            job.upload_bytes);

  auto kept_chunks = store.chunks(job.id);
  StoredChunks chunks(store, lease, job.progress, kept_chunks ? std::move(*kept_chunks) : std::vector<ChunkResult>{});

  auto form = form_from_options(job.options_json);
  if (!form) {
    finish_failed(store, lease, chunks, {500, "IO error: the job's stored options are unreadable"}, stop);
    return;
  }
  // The upload as a local file with the extension it came with, as the
  // synchronous endpoints hand it to the engines.
  auto input = TempFile::create(handlers::usable_upload_suffix(job.file_name).value_or(".wav"));
  if (!input) {
    finish_failed(store, lease, chunks, {500, fmt::format("IO error: {}", input.error().message())}, stop);
    return;
  }
  auto exported = store.export_upload(job.id, input->path());
  if (!exported) {
    finish_failed(store, lease, chunks, {500, fmt::format("IO error: {}", exported.error().message)}, stop);
    return;
  }

  auto hints = speaker_hints(store, engines, job, *form, stop);
  if (!hints) {
    finish_failed(store, lease, chunks, std::move(hints).error(), stop);
    return;
  }
  const EnginePair pair{.transcriber = engines.transcriber,
                        .diarizer = engines.diarizer,
                        .input = input->path(),
                        .word_timestamps = form->word_timestamps,
                        .persist_model = form->persist_model,
                        .stop = stop,
                        .hints = std::move(*hints)};
  const auto transcribe = [&] { return pair.transcribe(&chunks); };
  const auto diarize = [&] { return pair.diarize(); };

  switch (job.task) {
    case JobTask::Transcribe: {
      auto result = transcribe();
      count_usage(engines, result);
      if (!result) {
        count_failure(engines, result.error());
        finish_failed(store, lease, chunks, failure_of(result.error(), result.error().to_string()), stop);
        return;
      }
      log_outcome(lease,
                  succeed(store, lease,
                          {.task = job.task, .word_timestamps = form->word_timestamps, .transcription = std::move(*result)}),
                  "succeeded");
      return;
    }
    case JobTask::Diarize: {
      chunks.stage(JobStage::Diarizing);
      auto result = diarize();
      count_usage(engines, result);
      if (!result) {
        count_failure(engines, result.error());
        finish_failed(store, lease, chunks, failure_of(result.error(), result.error().to_string()), stop);
        return;
      }
      log_outcome(lease, succeed(store, lease, {.task = job.task, .diarization = std::move(*result)}), "succeeded");
      return;
    }
    case JobTask::Inference:
      break;
  }

  const bool parallel = !form->force_sequential;
  log::info(JOBS_LOG_TARGET, "Job {}: running transcription and diarization {}", job.id,
            parallel ? "in parallel" : "sequentially");
  const auto started = Clock::now();
  std::optional<TranscriptionOutcome> transcribed;
  std::optional<DiarizationOutcome> diarized;
  if (parallel) {
    auto diarization = std::async(std::launch::async, diarize);
    transcribed = transcribe();
    if (*transcribed) chunks.stage(JobStage::Diarizing);
    diarized = diarization.get();
  } else {
    transcribed = transcribe();
    if (*transcribed) {
      chunks.stage(JobStage::Diarizing);
      diarized = diarize();
    }
  }
  const double elapsed = seconds_since(started);
  count_usage(engines, *transcribed);
  if (diarized) count_usage(engines, *diarized);
  auto results = combine(std::move(*transcribed), std::move(diarized));
  if (!results) {
    const auto& failure = results.error();
    count_failure(engines, failure.cause);
    finish_failed(store, lease, chunks, failure_of(failure.cause, failure.to_string()), stop);
    return;
  }
  chunks.stage(JobStage::Merging);
  // Merged when read, in whichever format is asked.
  log_outcome(lease,
              succeed(store, lease,
                      {.task = job.task,
                       .word_timestamps = form->word_timestamps,
                       .word_speakers = form->word_speakers,
                       .parallel = parallel,
                       .elapsed_seconds = elapsed,
                       .transcription = std::move(results->transcription),
                       .diarization = std::move(results->diarization)}),
              "succeeded");
}

}  // namespace orvella::jobs
