#include "src/app/jobs/job_store.h"

#include <array>
#include <utility>

namespace orvella::jobs {

namespace {

template <class E, std::size_t N>
std::string_view name_of(E value, const std::array<std::pair<E, std::string_view>, N>& names) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  return {};
}

template <class E, std::size_t N>
std::optional<E> parse_name(std::string_view text, const std::array<std::pair<E, std::string_view>, N>& names) {
  for (const auto& [known, name] : names) {
    if (name == text) return known;
  }
  return std::nullopt;
}

constexpr std::array<std::pair<JobTask, std::string_view>, 3> TASK_NAMES{{
    {JobTask::Transcribe, "transcribe"}, {JobTask::Diarize, "diarize"}, {JobTask::Inference, "inference"}}};
constexpr std::array<std::pair<JobStatus, std::string_view>, 5> STATUS_NAMES{{{JobStatus::Queued, "queued"},
                                                                               {JobStatus::Running, "running"},
                                                                               {JobStatus::Succeeded, "succeeded"},
                                                                               {JobStatus::Failed, "failed"},
                                                                               {JobStatus::Canceled, "canceled"}}};
constexpr std::array<std::pair<JobStage, std::string_view>, 6> STAGE_NAMES{{{JobStage::Queued, "queued"},
                                                                             {JobStage::Preparing, "preparing"},
                                                                             {JobStage::Transcribing, "transcribing"},
                                                                             {JobStage::Diarizing, "diarizing"},
                                                                             {JobStage::Merging, "merging"},
                                                                             {JobStage::Done, "done"}}};

}  // namespace

std::string_view to_string(JobTask task) { return name_of(task, TASK_NAMES); }
std::string_view to_string(JobStatus status) { return name_of(status, STATUS_NAMES); }
std::string_view to_string(JobStage stage) { return name_of(stage, STAGE_NAMES); }
std::optional<JobTask> parse_task(std::string_view text) { return parse_name(text, TASK_NAMES); }
std::optional<JobStatus> parse_status(std::string_view text) { return parse_name(text, STATUS_NAMES); }
std::optional<JobStage> parse_stage(std::string_view text) { return parse_name(text, STAGE_NAMES); }

bool is_valid_job_id(std::string_view text) {
  if (text.size() != JOB_ID_LENGTH) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TimeMs now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvella::jobs
