/*
 * Builds the JSON views of a job record and of its event-stream segments, along with the UTC time
 * text and the progress fraction they use. record_json reports a succeeded job as stage Done with
 * fraction 1, whatever its stored progress says. It adds an error object only when the record
 * holds a failure.
 */
#include "src/app/jobs/job_answers.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/json_text.h"

namespace orvella::jobs {
namespace {

nlohmann::ordered_json optional_time(const std::optional<TimeMs>& time) {
  // An absent time is written as JSON null, so the key is always present.
  if (!time) return nullptr;
  return rfc3339(*time);
}

}  // namespace

double progress_fraction(const JobRecord& record) {
  if (record.status == JobStatus::Succeeded) return 1.0;
  const auto& p = record.progress;
  // Before any chunk count is known the fraction is 0, which also avoids a division by zero.
  if (p.chunks_total == 0) return 0.0;
  double fraction = static_cast<double>(p.chunks_done) / static_cast<double>(p.chunks_total);
  // Diarization and merging follow the last chunk of a combined run.
  if (record.task == JobTask::Inference) fraction *= 0.95;
  return std::min(fraction, 1.0);
}

std::string rfc3339(TimeMs time) {
  // E.g. 1234 ms gives 1 whole second for gmtime_r and 234 as the milliseconds.
  const std::time_t seconds = static_cast<std::time_t>(time / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(time % 1000));
}

nlohmann::ordered_json record_json(const JobRecord& record) {
  const auto& p = record.progress;
  nlohmann::ordered_json out{
      {"id", record.id},
      {"object", JOB_OBJECT},
      {"status", to_string(record.status)},
      {"task", to_string(record.task)},
      {"created_at", rfc3339(record.created_at)},
      {"started_at", optional_time(record.started_at)},
      {"finished_at", optional_time(record.finished_at)},
      {"progress",
       {{"stage", to_string(record.status == JobStatus::Succeeded ? JobStage::Done : p.stage)},
        {"audio_seconds", p.audio_seconds},
        {"audio_seconds_done", p.audio_seconds_done},
        {"chunks_total", p.chunks_total},
        {"chunks_done", p.chunks_done},
        {"fraction", progress_fraction(record)}}},
      {"file_name", record.file_name},
      {"upload_bytes", record.upload_bytes}};
  if (record.failure)
    out["error"] = nlohmann::ordered_json{{"status", record.failure->status}, {"message", record.failure->message}};
  return out;
}

nlohmann::ordered_json segment_event_json(const transcriber::Segment& segment, std::size_t chunk_index) {
  auto out = transcriber::timed_text_json(segment.text, segment.start, segment.end);
  if (!segment.words.empty()) out["words"] = transcriber::words_json(segment.words);
  out["chunk"] = chunk_index;
  return out;
}

}  // namespace orvella::jobs
