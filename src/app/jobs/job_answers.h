#pragma once
// What jobs answer besides their results (job_result.h): the record as JSON
// (status, progress, times, failure) and the segments of the event stream.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/jobs/job_store.h"
#include "src/engines/transcriber/result.h"

namespace orvella::jobs {

inline constexpr std::string_view JOB_OBJECT = "transcription.job";

// 0..1: the transcription's chunks carry the weight; a finished job is 1.
double progress_fraction(const JobRecord& record);

// RFC 3339 in UTC with milliseconds, e.g. "2026-01-02T03:04:05.678Z".
std::string rfc3339(TimeMs time);

// {"id","object","status","task","created_at","started_at","finished_at",
//  "progress":{...},"file_name","upload_bytes"[, "error":{"status","message"}]}
nlohmann::ordered_json record_json(const JobRecord& record);

// The segments of a chunk as the event stream sends them.
nlohmann::ordered_json segment_event_json(const transcriber::Segment& segment, std::size_t chunk_index);

}  // namespace orvella::jobs
