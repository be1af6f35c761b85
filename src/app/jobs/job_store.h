#pragma once
// Where jobs live: their records, their uploads, the results of their finished
// chunks and their final answers. One interface, more than one store (an
// embedded database on one machine, a shared database for several replicas),
// so everything above it is the same whichever store runs.
//
// The contract every store keeps:
// - Order: claim() hands out the oldest queued job first (submission order),
//   or a running job whose lease has run out (its worker died), oldest first.
// - Leases: a claim holds the job for a worker id until lease_until; the
//   worker renews it while it works. Every write a worker makes about a job
//   (progress, chunk, result, finish) names the lease and succeeds only while
//   that worker still holds it; otherwise it fails with LeaseLost and the
//   worker stops, writing nothing more. So a job never runs to completion
//   twice, and a canceled or deleted job takes no more writes.
// - Atomicity: a crash never leaves a half-written record, chunk or result: a
//   reader sees each one whole or not at all.
// - Bulk data is streamed: an upload goes in from a local file and comes out
//   into a local file; no store holds a whole upload in memory.
// - Change is observable by polling: every write to a job raises its
//   `version`, so followers compare versions. Within one process the
//   JobService also tells them of each write (job_changes.h), and a shared
//   store carries the news to other processes (announce, listen); polling
//   stays as the fallback.
// - Ids are checked for shape (is_valid_job_id) before a store is asked;
//   stores may rely on it and never build a path or query from an unchecked id.
//
// Methods block (disk or network); call them from threads that may block.
// All are safe to call from several threads at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvella::jobs {

enum class JobTask { Transcribe, Diarize, Inference };
enum class JobStatus { Queued, Running, Succeeded, Failed, Canceled };
enum class JobStage { Queued, Preparing, Transcribing, Diarizing, Merging, Done };

// The wire names: "transcribe", "queued", "preparing", ...
std::string_view to_string(JobTask task);
std::string_view to_string(JobStatus status);
std::string_view to_string(JobStage stage);
std::optional<JobTask> parse_task(std::string_view text);
std::optional<JobStatus> parse_status(std::string_view text);
std::optional<JobStage> parse_stage(std::string_view text);

inline bool is_finished(JobStatus status) {
  return status == JobStatus::Succeeded || status == JobStatus::Failed || status == JobStatus::Canceled;
}

// 128 random bits as 22 characters of the URL-safe base64 alphabet, no padding.
inline constexpr std::size_t JOB_ID_LENGTH = 22;
bool is_valid_job_id(std::string_view text);

// Milliseconds since the Unix epoch, UTC.
using TimeMs = std::int64_t;
TimeMs now_ms();

struct JobProgress {
  JobStage stage = JobStage::Queued;
  double audio_seconds = 0.0;       // the prepared recording's length, once known
  double audio_seconds_done = 0.0;  // audio recognised so far
  std::uint64_t chunks_total = 0;   // chunks in the plan, once known
  std::uint64_t chunks_done = 0;
};

// A failed job's answer: the status and message the synchronous endpoint
// would have answered for the same upload.
struct JobFailure {
  unsigned status = 500;
  std::string message;
};

struct JobRecord {
  std::string id;
  JobTask task = JobTask::Inference;
  JobStatus status = JobStatus::Queued;
  JobProgress progress;
  // The job's options as a JSON object text, exactly as submitted (the form's
  // option fields by name); the runner reads them with the synchronous
  // endpoints' own option reading.
  std::string options_json;
  std::string file_name;            // as uploaded (storable_text)
  std::uint64_t upload_bytes = 0;
  // Who submitted it: an API key's name (never the key); empty when the
  // server required no key.
  std::string owner;
  TimeMs created_at = 0;
  std::optional<TimeMs> started_at;   // first claimed
  std::optional<TimeMs> finished_at;  // reached a finished status
  std::optional<JobFailure> failure;  // when Failed
  std::uint64_t version = 0;          // raised by every write to the job
  // Runs started since the job last kept a new chunk: claim() adds one,
  // put_chunk() sets it back to one (this run moves on), release() takes
  // the claim back. A job whose runs keep ending the process counts up.
  std::uint32_t attempts = 0;
};

// A known speaker's voice clip sent with a job: the clip's bytes (bounded to
// a few MiB by the intake, so held in memory) and the extension FFmpeg may
// use to guess its format. The speaker's name travels in the options.
struct ReferenceClip {
  std::string audio;
  std::string suffix = ".audio";
};

// What a submission brings; the store adds id, status, times and version.
struct NewJob {
  JobTask task = JobTask::Inference;
  std::string options_json = "{}";
  std::string file_name;
  // The received upload, a local file. The store takes it over (moves or
  // streams it in); the caller's file may be gone afterwards.
  std::filesystem::path upload;
  std::uint64_t upload_bytes = 0;
  std::string upload_suffix = ".wav";  // the extension FFmpeg may use to guess the format
  // Known speakers' clips, in the order sent: kept with the upload, and like
  // it dropped when the job finishes.
  std::vector<ReferenceClip> references = {};
  // Who submits it (JobRecord::owner), and how many of that owner's jobs may
  // be queued, this one included (0: no bound of its own): a refusal is
  // QueueFull with OwnerShareFull as its message.
  std::string owner = {};
  std::size_t max_queued_for_owner = 0;
};

// A worker's hold on a job, named on every write about it.
inline constexpr std::chrono::milliseconds ATTEMPT_BACKOFF{1000};

struct Lease {
  std::string job_id;
  std::string worker_id;
  TimeMs lease_until = 0;
};

struct Claim {
  JobRecord job;  // as it was claimed (status Running)
  Lease lease;
};

// One finished chunk of a job's transcription, kept so a resumed run does not
// recognise it again. `plan_total` and `audio_seconds` describe the plan the
// chunk belongs to: a run whose plan differs does not use it.
struct ChunkResult {
  std::uint64_t index = 0;
  std::uint64_t plan_total = 0;
  double audio_seconds = 0.0;
  std::string body;  // the chunk as JSON text (jobs/chunk_codec.h)
};

// The list endpoint's query: newest first.
struct ListQuery {
  std::optional<JobStatus> status;
  std::size_t limit = 20;
  std::optional<std::string> after;  // a job id: the page starts after it
  std::optional<std::string> owner = std::nullopt;  // only this owner's jobs
};

struct JobPage {
  std::vector<JobRecord> jobs;
  bool has_more = false;
};

struct StoreError {
  enum class Kind {
    NotFound,     // no such job
    LeaseLost,    // the worker no longer holds the job: stop and write nothing more
    QueueFull,    // as many jobs wait as allowed
    Unavailable,  // the store cannot be reached now (a database gone away); retry later
    NoSpace,      // the store's disk is full; nothing was kept, retry once there is room
    Io,           // a read or write failed
  };
  Kind kind = Kind::Io;
  std::string message;
};

// The message of a QueueFull refusal for the owner's share rather than the
// whole queue.
inline constexpr std::string_view OWNER_SHARE_FULL = "Too many of this owner's jobs are queued";

template <class T>
using StoreResult = Result<T, StoreError>;

// A text as every store keeps it, whatever its database accepts: bytes that
// are not UTF-8 are repaired as the JSON answers repair them (U+FFFD), and so
// is a NUL, which no PostgreSQL text may hold.
std::string storable_text(std::string_view text);

class JobStore {
 public:
  virtual ~JobStore() = default;

  // Adds a queued job, taking over the upload, unless `max_queued` jobs are
  // already queued (QueueFull; 0: no bound). Nothing is kept on failure.
  virtual StoreResult<JobRecord> submit(NewJob job, std::size_t max_queued) = 0;

  virtual StoreResult<JobRecord> get(std::string_view id) = 0;
  virtual StoreResult<JobPage> list(const ListQuery& query) = 0;
  virtual StoreResult<std::size_t> queued_count() = 0;
  // The queued jobs of one owner.
  virtual StoreResult<std::size_t> queued_count_of(std::string_view owner) = 0;

  // The oldest claimable job for this worker, now Running and leased until
  // now + lease, its attempts counted; nullopt when there is none. A job
  // whose holder went away is taken again at once after one such run (a
  // restart resumes it first), but after more it waits ATTEMPT_BACKOFF <<
  // (attempts - 2) past its lease (at most 2^8 times it), so that a job that
  // ends the process is not the first one taken at every start.
  virtual StoreResult<std::optional<Claim>> claim(std::string_view worker_id, std::chrono::milliseconds lease) = 0;
  // Extends a held lease to now + lease (the returned value).
  virtual StoreResult<Lease> renew(const Lease& lease, std::chrono::milliseconds duration) = 0;

  // Copies (or links) the job's upload into a local file at `destination`,
  // replacing any file there.
  virtual StoreResult<void> export_upload(std::string_view id, const std::filesystem::path& destination) = 0;

  // The job's reference clips as submitted, in order: none when it came
  // without any, and none once it finished (they go with its upload).
  virtual StoreResult<std::vector<ReferenceClip>> references(std::string_view id) = 0;

  // Writes under a held lease.
  virtual StoreResult<void> set_progress(const Lease& lease, const JobProgress& progress) = 0;
  // Keeps a finished chunk (replacing one of the same index) and the progress
  // it brings, in one step.
  virtual StoreResult<void> put_chunk(const Lease& lease, const ChunkResult& chunk, const JobProgress& progress) = 0;
  // The job's kept chunks from index `first` on, in index order (readable
  // without a lease: the event stream sends their segments, and reads only
  // the chunks it has not sent yet).
  virtual StoreResult<std::vector<ChunkResult>> chunks_from(std::string_view id, std::uint64_t first) = 0;
  // All of the job's kept chunks.
  StoreResult<std::vector<ChunkResult>> chunks(std::string_view id) { return chunks_from(id, 0); }
  // Ends the job as Succeeded with its answers by name (the result formats),
  // or as Failed; the lease ends with it. The upload and the reference clips
  // may be dropped then (export_upload fails afterwards); chunks stay readable.
  struct NamedResult {
    std::string name;
    std::string body;
  };
  virtual StoreResult<void> succeed(const Lease& lease, const std::vector<NamedResult>& results) = 0;
  virtual StoreResult<void> fail_job(const Lease& lease, const JobFailure& failure) = 0;
  // Gives a claimed job back to the queue unchanged (a worker shutting down).
  virtual StoreResult<void> release(const Lease& lease) = 0;

  // A succeeded job's answer by name, copied into a local file at
  // `destination` (replacing any file there) (NotFound when the job or that answer does not exist).
  virtual StoreResult<void> export_result(std::string_view id, std::string_view name,
                                          const std::filesystem::path& destination) = 0;

  // Marks a queued or running job Canceled (its lease ends: its worker's next
  // write fails); a finished job is left as it is. Then remove() deletes it.
  virtual StoreResult<JobRecord> cancel(std::string_view id) = 0;
  // Deletes the job's record and every byte kept for it.
  virtual StoreResult<void> remove(std::string_view id) = 0;

  // Finished jobs whose finished_at is before `cutoff`, oldest first, at most `limit`.
  virtual StoreResult<std::vector<std::string>> finished_before(TimeMs cutoff, std::size_t limit) = 0;

  // Bytes free where the store keeps its data (nullopt when not known).
  virtual std::optional<std::uint64_t> free_bytes() = 0;

  // Tells the other processes sharing the store that the job changed, so
  // that their followers of it look now (nobody to tell for a store of one
  // process). Best effort: followers look on a timer as well.
  virtual void announce(std::string_view id) { (void)id; }
  // From now until the store is destroyed, calls `heard` on a thread of the
  // store's with the id of each job announced by any process sharing it.
  // Called once; nothing is ever heard from a store of one process.
  using Heard = std::function<void(std::string_view id)>;
  virtual void listen(Heard heard) { (void)heard; }
};

}  // namespace orvella::jobs
