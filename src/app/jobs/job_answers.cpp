#include "src/app/jobs/job_answers.h"

#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>

#include "common/json_text.h"
#include "src/app/openai/subtitles.h"
#include "src/app/openai/transcription_bodies.h"

namespace orvella::jobs {
namespace {

constexpr std::array<std::string_view, 5> TRANSCRIBE_FORMATS = {"json", "text", "srt", "vtt", "verbose_json"};
constexpr std::array<std::string_view, 1> DIARIZE_FORMATS = {"json"};
constexpr std::array<std::string_view, 6> INFERENCE_FORMATS = {"json", "text",         "srt",
                                                               "vtt",  "verbose_json", "diarized_json"};

nlohmann::ordered_json optional_time(const std::optional<TimeMs>& time) {
  if (!time) return nullptr;
  return rfc3339(*time);
}

void add_transcript_formats(Answers& answers, const transcriber::TranscriptionResult& result, bool word_timestamps) {
  const auto cues = openai::build_cues(result.segments);
  answers.push_back({"text", openai::text_body(result)});
  answers.push_back({"srt", openai::to_srt(cues)});
  answers.push_back({"vtt", openai::to_vtt(cues)});
  answers.push_back({"verbose_json", compact_json(openai::verbose_json_body(result, word_timestamps))});
}

}  // namespace

std::span<const std::string_view> result_formats(JobTask task) {
  switch (task) {
    case JobTask::Transcribe:
      return TRANSCRIBE_FORMATS;
    case JobTask::Diarize:
      return DIARIZE_FORMATS;
    case JobTask::Inference:
      break;
  }
  return INFERENCE_FORMATS;
}

std::string_view result_content_type(std::string_view format) {
  if (format == "text") return "text/plain; charset=utf-8";
  if (format == "srt") return "application/x-subrip; charset=utf-8";
  if (format == "vtt") return "text/vtt; charset=utf-8";
  return "application/json";
}

double progress_fraction(const JobRecord& record) {
  if (record.status == JobStatus::Succeeded) return 1.0;
  const auto& p = record.progress;
  if (p.chunks_total == 0) return 0.0;
  double fraction = static_cast<double>(p.chunks_done) / static_cast<double>(p.chunks_total);
  // Diarization and merging follow the last chunk of a combined run.
  if (record.task == JobTask::Inference) fraction *= 0.95;
  return std::min(fraction, 1.0);
}

std::string rfc3339(TimeMs time) {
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

Answers transcription_answers(const transcriber::TranscriptionResult& result, bool word_timestamps) {
  Answers answers{{"json", compact_json(transcriber::to_json(result))}};
  add_transcript_formats(answers, result, word_timestamps);
  return answers;
}

Answers diarization_answers(const diarizer::DiarizationResult& result) {
  return {{"json", compact_json(diarizer::to_json(result))}};
}

Answers inference_answers(const transcriber::TranscriptionResult& transcription, const merge::MergedTranscript& merged,
                          const merge::MergedTranscript& for_api, bool word_timestamps) {
  Answers answers{{"json", compact_json(merge::to_json(merged))}};
  add_transcript_formats(answers, transcription, word_timestamps);
  answers.push_back({"diarized_json", compact_json(openai::diarized_json_body(for_api, transcription.audio_seconds))});
  return answers;
}

}  // namespace orvella::jobs
