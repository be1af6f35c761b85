#pragma once
// A succeeded job's one result, kept as what its run produced (the engines'
// results and how they were combined) rather than as answers: each result
// format is rendered from it when it is read, by the code that renders the
// synchronous endpoints' answers today, so a format added or changed later
// applies to jobs that finished before it. Kept as versioned JSON text;
// numbers in their shortest round-trip form, so what is read back renders
// byte for byte as the run would have rendered it.
//
// Result formats by task:
//   transcribe  json (the POST /transcribe body), text, srt, vtt, verbose_json
//   diarize     json (the POST /diarize body)
//   inference   json (the POST /inference body), text, srt, vtt, verbose_json,
//               diarized_json
// text, srt, vtt, verbose_json and diarized_json are rendered as
// /v1/audio/transcriptions renders them; verbose_json lists words when the
// job asked for word timestamps.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/app/jobs/job_store.h"
#include "src/engines/diarizer/result.h"
#include "src/engines/transcriber/result.h"

namespace orvella::jobs {

// The name the store keeps it under (JobStore::succeed, export_result).
inline constexpr std::string_view JOB_RESULT_NAME = "result";

struct JobResult {
  JobTask task = JobTask::Inference;
  bool word_timestamps = false;
  bool word_speakers = false;      // inference: words carry their speaker
  bool parallel = true;            // inference: how the engines ran
  double elapsed_seconds = 0.0;    // inference: the run's time
  std::optional<transcriber::TranscriptionResult> transcription = std::nullopt;  // transcribe, inference
  std::optional<diarizer::DiarizationResult> diarization = std::nullopt;         // diarize, inference
};

std::string encode_job_result(const JobResult& result);
// nullopt when the text is not a result written by encode_job_result.
std::optional<JobResult> decode_job_result(const std::string& text);

// The formats a task's result comes in, "json" first.
std::span<const std::string_view> result_formats(JobTask task);
// The content type of a result format's answer.
std::string_view result_content_type(std::string_view format);
// The answer in `format` (one of result_formats(result.task)).
std::string render_job_result(const JobResult& result, std::string_view format);

}  // namespace orvella::jobs
