/*
 * Store-independent helpers: the wire names of tasks, statuses and stages, looked up by enum
 * position, the text repair every store applies, the job id shape check and the clock in
 * milliseconds.
 */
#include "src/app/jobs/job_store.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace orvella::jobs {
namespace {

// Returns the enum whose position holds an exact, case-sensitive match, or nullopt for unknown
// text.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Each array lists names in the enum's declaration order, since both lookups go by position.
constexpr std::array<std::string_view, 3> TASK_NAMES = {"transcribe", "diarize", "inference"};
constexpr std::array<std::string_view, 5> STATUS_NAMES = {"queued", "running", "succeeded", "failed", "canceled"};
constexpr std::array<std::string_view, 6> STAGE_NAMES = {"queued",      "preparing", "transcribing",
                                                         "diarizing", "merging",   "done"};

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

std::string storable_text(std::string_view text) {
  // Through the JSON writer itself, so a stored name reads back as the
  // answers showed it before it was stored.
  const auto repaired = nlohmann::json::parse(compact_json(std::string(text))).get<std::string>();
  std::string out;
  out.reserve(repaired.size());
  for (char c : repaired) {
    if (c == '\0') out += REPLACEMENT_CHARACTER;
    else out += c;
  }
  return out;
}

// The value must be one of the declared enumerators, since it indexes the array directly.
std::string_view to_string(JobTask task) { return TASK_NAMES[static_cast<std::size_t>(task)]; }
std::string_view to_string(JobStatus status) { return STATUS_NAMES[static_cast<std::size_t>(status)]; }
std::string_view to_string(JobStage stage) { return STAGE_NAMES[static_cast<std::size_t>(stage)]; }
std::optional<JobTask> parse_task(std::string_view text) { return find_name<JobTask>(TASK_NAMES, text); }
std::optional<JobStatus> parse_status(std::string_view text) { return find_name<JobStatus>(STATUS_NAMES, text); }
std::optional<JobStage> parse_stage(std::string_view text) { return find_name<JobStage>(STAGE_NAMES, text); }

bool is_valid_job_id(std::string_view text) {
  // Exactly 22 characters of the URL-safe base64 alphabet; an id passing this may be used by
  // stores in paths or queries.
  if (text.size() != JOB_ID_LENGTH) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TimeMs now_ms() {
  using namespace std::chrono;
  // Wall-clock time, so it follows any change to the system clock.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace orvella::jobs
