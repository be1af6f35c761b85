#pragma once
// What jobs answer: the record as JSON (status, progress, times, failure),
// and a finished run's answers in every result format its task offers, built
// by the same code that builds the synchronous endpoints' answers.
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
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/jobs/job_store.h"
#include "src/engines/diarizer/result.h"
#include "src/engines/merge/merge.h"
#include "src/engines/transcriber/result.h"

namespace orvella::jobs {

inline constexpr std::string_view JOB_OBJECT = "transcription.job";

// The formats a task's result comes in, "json" first.
std::span<const std::string_view> result_formats(JobTask task);
// The content type of a result format's answer.
std::string_view result_content_type(std::string_view format);

// 0..1: the transcription's chunks carry the weight; a finished job is 1.
double progress_fraction(const JobRecord& record);

// RFC 3339 in UTC with milliseconds, e.g. "2026-01-02T03:04:05.678Z".
std::string rfc3339(TimeMs time);

// {"id","object","status","task","created_at","started_at","finished_at",
//  "progress":{...},"file_name","upload_bytes"[, "error":{"status","message"}]}
nlohmann::ordered_json record_json(const JobRecord& record);

// The segments of a chunk as the event stream sends them.
nlohmann::ordered_json segment_event_json(const transcriber::Segment& segment, std::size_t chunk_index);

using Answers = std::vector<JobStore::NamedResult>;

Answers transcription_answers(const transcriber::TranscriptionResult& result, bool word_timestamps);
Answers diarization_answers(const diarizer::DiarizationResult& result);
// merged: the POST /inference answer (words attributed when asked);
// for_api: the same run merged as the transcription API merges it.
Answers inference_answers(const transcriber::TranscriptionResult& transcription, const merge::MergedTranscript& merged,
                          const merge::MergedTranscript& for_api, bool word_timestamps);

}  // namespace orvella::jobs
