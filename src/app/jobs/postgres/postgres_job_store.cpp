/*
 * Keeps jobs for every replica in PostgreSQL: one row per job in orvella_jobs, bulk bytes (the
 * upload, reference clips and named results) split into numbered pieces in orvella_job_blobs, and
 * a worker's chunk outputs in orvella_job_chunks. Each call borrows a pooled connection for its
 * length. Workers claim a job under a time lease judged by the database clock, and each write that
 * needs the lease repeats the HELD test in its WHERE clause, so a row that no longer matches
 * becomes LeaseLost. submit and the two ending calls (succeed, fail_job) run as one transaction,
 * so a failure part way leaves nothing behind. announce and listen pass job ids between replicas
 * over a notification channel.
 */
#include "src/app/jobs/postgres/postgres_job_store.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/app/jobs/job_id.h"
#include "src/app/jobs/postgres/conninfo.h"
#include "src/app/jobs/store_retry.h"

namespace orvella::jobs {

using pg::Params;

namespace {

// Milliseconds since the epoch by the database's clock: every replica judges
// leases by the same clock.
#define NOW_MS "(floor(extract(epoch FROM clock_timestamp()) * 1000))::bigint"

// The channel every replica announces its changes to jobs on (the payload:
// the job's id).
#define CHANGES_CHANNEL "orvella_job_changes"

// A write under a lease matches only while that worker holds it, unexpired.
#define HELD "id = $1 AND worker_id = $2 AND status = 'running' AND lease_until >= " NOW_MS

// The order of these names is the contract with read_record, which reads each by position (id is
// 0, owner is 18); reorder one and every field after it is misread.
#define RECORD_COLUMNS                                                                                   \
  "id, task, status, stage, audio_seconds, audio_seconds_done, chunks_total, chunks_done, options_json, " \
  "file_name, upload_bytes, created_at, started_at, finished_at, failure_status, failure_message, version, " \
  "attempts, owner"
// Equals the number of names in RECORD_COLUMNS, so it is also the index of the first column a
// RETURNING adds after them; claim reads its appended lease_until at this index.
constexpr int RECORD_COLUMN_COUNT = 19;

// Bulk data goes in and out in pieces of this size.
constexpr std::size_t PIECE_BYTES = 1 << 20;

// Serialises the queue-bound check of submissions across replicas
// (the bytes of "orvqueu").
constexpr const char* QUEUE_LOCK_SQL = "SELECT pg_advisory_xact_lock(31369575449785973)";

// A job's blobs are told apart by name: "upload", "result:" plus a result's name, and "reference:"
// plus an index and suffix. drop_inputs deletes the first and last kinds and keeps results for
// export_result.
constexpr const char* UPLOAD_BLOB = "upload";
std::string result_blob(std::string_view name) { return "result:" + std::string(name); }
// A known speaker's clip: "reference:" + its index + its suffix.
constexpr std::string_view REFERENCE_BLOB_PREFIX = "reference:";
// No separator between index and suffix: index 3 with suffix ".wav" gives "reference:3.wav", which
// references() splits back by reading the leading digits with from_chars.
std::string reference_blob(std::size_t index, std::string_view suffix) {
  return fmt::format("{}{}{}", REFERENCE_BLOB_PREFIX, index, suffix);
}

// Every statement that tests HELD reports this when it matches no row: the lease has expired,
// another worker has claimed the job, or the job is no longer running (for instance canceled).
StoreError lease_lost() {
  return {StoreError::Kind::LeaseLost, "this worker no longer holds the job"};
}
StoreError not_found() { return {StoreError::Kind::NotFound, "no such job"}; }
StoreError io_error(std::string message) { return {StoreError::Kind::Io, std::move(message)}; }

// Text values the parsers do not recognise fall back to defaults (Inference, Failed, Queued)
// instead of failing the whole read.
JobRecord read_record(const PGresult* result, int row) {
  using namespace pg;
  JobRecord record;
  record.id = std::string(field(result, row, 0));
  record.task = parse_task(field(result, row, 1)).value_or(JobTask::Inference);
  record.status = parse_status(field(result, row, 2)).value_or(JobStatus::Failed);
  record.progress.stage = parse_stage(field(result, row, 3)).value_or(JobStage::Queued);
  record.progress.audio_seconds = field_real(result, row, 4);
  record.progress.audio_seconds_done = field_real(result, row, 5);
  record.progress.chunks_total = static_cast<std::uint64_t>(field_integer(result, row, 6));
  record.progress.chunks_done = static_cast<std::uint64_t>(field_integer(result, row, 7));
  record.options_json = std::string(field(result, row, 8));
  record.file_name = std::string(field(result, row, 9));
  record.upload_bytes = static_cast<std::uint64_t>(field_integer(result, row, 10));
  record.created_at = field_integer(result, row, 11);
  record.started_at = field_optional_integer(result, row, 12);
  record.finished_at = field_optional_integer(result, row, 13);
  // A NULL failure_status means the job has not failed; the message column is read only when the
  // status is present.
  if (!is_null(result, row, 14)) {
    record.failure = JobFailure{static_cast<unsigned>(field_integer(result, row, 14)),
                                std::string(field(result, row, 15))};
  }
  record.version = static_cast<std::uint64_t>(field_integer(result, row, 16));
  record.attempts = static_cast<std::uint32_t>(field_integer(result, row, 17));
  record.owner = std::string(field(result, row, 18));
  return record;
}

// Appends five parameters in a fixed order (stage, audio seconds, seconds done, chunks total,
// chunks done); set_progress and put_chunk place them after the job id and worker id, so their SQL
// refers to them as $3 to $7.
Params& add_progress(Params& params, const JobProgress& progress) {
  return params.text(to_string(progress.stage))
      .real(progress.audio_seconds)
      .real(progress.audio_seconds_done)
      .integer(static_cast<std::int64_t>(progress.chunks_total))
      .integer(static_cast<std::int64_t>(progress.chunks_done));
}

// Writes a blob's pieces from a stream of bytes (a file or a string). At least
// one piece is written, so an empty blob still exists.
template <class NextPiece>
StoreResult<std::uint64_t> write_blob(PGconn* connection, std::string_view id, std::string_view name,
                                      NextPiece&& next_piece) {
  // Pieces are numbered from 0 and read back ORDER BY piece; the sum of their sizes is returned,
  // which submit stores as upload_bytes. A 2.5 MiB input becomes pieces of 1 MiB, 1 MiB and 0.5
  // MiB and returns 2.5 MiB.
  std::uint64_t total = 0;
  for (int piece = 0;; ++piece) {
    auto data = next_piece();
    if (!data) return fail(std::move(data).error());
    // An empty piece after the first means the previous piece was exactly full and the input
    // ended, so no empty row is added: a 2 MiB input stops here on piece 2. An empty first piece
    // is still stored.
    if (data->empty() && piece > 0) break;
    auto inserted = pg::exec(connection,
                             "INSERT INTO orvella_job_blobs (job_id, name, piece, data) VALUES ($1, $2, $3, $4)",
                             Params().text(id).text(name).integer(piece).binary(data->data(), data->size()));
    if (!inserted) return fail(std::move(inserted).error());
    total += data->size();
    // A short piece is taken as the last, so next_piece must return full PIECE_BYTES pieces until
    // the input ends.
    if (data->size() < PIECE_BYTES) break;
  }
  return total;
}

// Streams a blob into a new local file, one row at a time.
StoreResult<void> read_blob(PGconn* connection, std::string_view id, std::string_view name,
                            const std::filesystem::path& destination) {
  // O_TRUNC overwrites any existing file; 0600 leaves the copy readable only by this process's
  // user.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(io_error(fmt::format("cannot create {}: {}", destination.string(), std::strerror(errno))));
  }
  // On any early return the destructor closes the file and unlinks it, so a failed export leaves
  // no partial file. It holds a reference to destination, which outlives it.
  struct Closer {
    int fd;
    bool keep = false;
    const std::filesystem::path& path;
    ~Closer() {
      ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } file{fd, false, destination};

  const Params params = Params().text(id).text(name);
  const auto arrays = params.arrays();
  // Sent without waiting so that rows can be read one at a time. Binary results deliver each piece
  // as raw bytes, with no bytea text escaping to undo.
  if (!PQsendQueryParams(connection, "SELECT data FROM orvella_job_blobs WHERE job_id = $1 AND name = $2 ORDER BY piece",
                         params.count(), nullptr, arrays.values.data(), arrays.lengths.data(),
                         arrays.formats.data(), /*binary results*/ 1)) {
    return fail(pg::error_of(connection, nullptr));
  }
  // Single-row mode sends each piece as its own PGRES_SINGLE_TUPLE result, so only one piece (at
  // most PIECE_BYTES) is in memory at a time. The query ends with an empty PGRES_TUPLES_OK and
  // then a null result.
  PQsetSingleRowMode(connection);
  std::optional<StoreError> error;
  bool any = false;
  // Every result is read to the end so the connection is ready for the next
  // statement; after a failed write the rest is only drained.
  while (pg::ResultPtr result{PQgetResult(connection)}) {
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_SINGLE_TUPLE) {
      any = true;
      // Once a write has failed, rows are still consumed, and `any` still set, but their bytes are
      // dropped.
      if (error) continue;
      const char* data = PQgetvalue(result.get(), 0, 0);
      std::size_t left = static_cast<std::size_t>(PQgetlength(result.get(), 0, 0));
      while (left > 0) {
        const auto written = ::write(fd, data, left);
        // A write interrupted by a signal before writing anything is retried; a short write
        // advances data and writes the rest.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
          error = io_error(fmt::format("cannot write {}: {}", destination.string(), std::strerror(errno)));
          break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
      }
    } else if (status != PGRES_TUPLES_OK && !error) {
      error = pg::error_of(connection, result.get());
    }
  }
  if (error) return fail(std::move(*error));
  // write_blob stores at least one piece, even an empty one, so no rows means the job or that blob
  // does not exist, not that it is empty.
  if (!any) return fail(StoreError{StoreError::Kind::NotFound, "no such job or answer"});
  // Set only on full success, which is what stops the Closer from unlinking the file.
  file.keep = true;
  return {};
}

// The upload and the reference clips: a finished job no longer needs them.
StoreResult<void> drop_inputs(PGconn* connection, std::string_view id) {
  // LIKE 'reference:%' matches every clip whatever its index or suffix; rows named "result:..."
  // are untouched.
  auto dropped = pg::exec(connection,
                          "DELETE FROM orvella_job_blobs WHERE job_id = $1 AND (name = $2 OR name LIKE 'reference:%')",
                          Params().text(id).text(UPLOAD_BLOB));
  if (!dropped) return fail(std::move(dropped).error());
  return {};
}

// Ends the leased job with `sql` (an UPDATE of its row that the lease must
// still hold) and drops its upload and clips, whose bytes a finished job no
// longer needs. Runs inside the caller's transaction.
StoreResult<void> end_leased_job(PGconn* connection, const Lease& lease, const char* sql, const Params& params) {
  // sql must use the HELD test on $1 and $2, so a statement that matches no row means the lease is
  // gone.
  auto ended = pg::exec(connection, sql, params);
  if (!ended) return fail(std::move(ended).error());
  // Returning early here leaves the caller's Transaction uncommitted, so its destructor rolls it
  // back and the row is unchanged.
  if (pg::affected_rows(ended->get()) == 0) return fail(lease_lost());
  return drop_inputs(connection, lease.job_id);
}

}  // namespace

// conninfo_ is kept apart from the pool because listen opens its own long-lived connection to hold
// the LISTEN.
PostgresJobStore::PostgresJobStore(const PostgresStoreOptions& options)
    : conninfo_(options.conninfo), pool_(options.conninfo, options.max_connections, options.connection_wait) {}

// Best effort: if no connection is free or the notify fails, nothing is reported, and followers
// find the change when they next poll.
void PostgresJobStore::announce(std::string_view id) {
  auto handle = pool_.acquire();
  if (!handle) return;  // the listeners' polls catch up
  (void)pg::exec(handle->get(), "SELECT pg_notify('" CHANGES_CHANNEL "', $1)", Params().text(id));
}

// Runs on its own thread and reconnects after each break. Calling listen again replaces listener_;
// std::jthread's move assignment asks the old thread to stop and joins it first.
void PostgresJobStore::listen(Heard heard) {
  listener_ = std::jthread([conninfo = conninfo_, heard = std::move(heard)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A fresh connection each pass; it is closed when `connection` goes out of scope at the end
      // of the pass.
      auto connection = pg::connect(conninfo);
      if (connection && pg::exec(connection->get(), "LISTEN " CHANGES_CHANNEL)) {
        PGconn* listening = connection->get();
        // Until stopped or the connection breaks; it is looked at every
        // quarter second so that a stop is not kept waiting.
        for (bool open = true; open && !stop.stop_requested();) {
          // Waits up to 250 ms for input. A timeout (0) keeps the loop going; a failed poll ends
          // it unless the failure was EINTR.
          pollfd socket{PQsocket(listening), POLLIN, 0};
          const int ready = socket.fd < 0 ? -1 : ::poll(&socket, 1, 250);
          open = ready >= 0 || errno == EINTR;
          // PQconsumeInput returning 0 means the connection broke, which ends this pass and leads
          // to a reconnect.
          if (ready > 0) open = PQconsumeInput(listening) == 1;
          // Every notification already received is handed on; its payload is the job id that
          // announce sent. heard runs on the listener thread.
          while (PGnotify* notice = PQnotifies(listening)) {
            heard(notice->extra);
            PQfreemem(notice);
          }
        }
      }
      // A database away for now: the followers poll meanwhile.
      pause_unless_stopped(stop, std::chrono::seconds(1));
    }
  });
}

// Opens one direct connection to bring the schema up to date before the store and its pool are
// built. Both failures carry describe_conninfo's account of the target in their message.
Result<std::unique_ptr<JobStore>, pg::SchemaError> open_postgres_job_store(const PostgresStoreOptions& options) {
  const std::string where = pg::describe_conninfo(options.conninfo);
  auto connection = pg::connect(options.conninfo);
  if (!connection) {
    return fail(pg::SchemaError{pg::SchemaError::Kind::Unavailable,
                                fmt::format("jobs database {}: {}", where, connection.error().message)});
  }
  auto migrated = pg::migrate(connection->get());
  if (!migrated) {
    auto error = std::move(migrated).error();
    error.message = fmt::format("jobs database {}: {}", where, error.message);
    return fail(std::move(error));
  }
  return std::unique_ptr<JobStore>(std::make_unique<PostgresJobStore>(options));
}

// Rejects with QueueFull when the overall queue or the owner's share is full. A bound of 0 turns
// that check off.
StoreResult<JobRecord> PostgresJobStore::submit(NewJob job, std::size_t max_queued) {
  // A cheap look before streaming a large upload that would be refused; the
  // binding check is made again under the lock below.
  if (max_queued > 0) {
    auto count = queued_count();
    if (!count) return fail(std::move(count).error());
    if (*count >= max_queued) return fail(StoreError{StoreError::Kind::QueueFull, "too many jobs are queued"});
  }
  if (job.max_queued_for_owner > 0) {
    auto count = queued_count_of(job.owner);
    if (!count) return fail(std::move(count).error());
    if (*count >= job.max_queued_for_owner)
      return fail(StoreError{StoreError::Kind::QueueFull, std::string(OWNER_SHARE_FULL)});
  }
  // One connection serves the whole transaction, because Transaction and the advisory lock are
  // tied to it.
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  PGconn* connection = handle->get();

  // Opened before the transaction, so an unreadable upload fails without touching the database.
  std::ifstream upload(job.upload, std::ios::binary);
  if (!upload) return fail(io_error(fmt::format("cannot read the upload {}", job.upload.string())));

  auto new_id = new_job_id();
  if (!new_id) return fail(io_error(fmt::format("cannot make a job id: {}", new_id.error().message())));
  const std::string id = *new_id;
  // Every early return below rolls back, discarding any blob pieces already inserted.
  auto transaction = pg::Transaction::begin(connection);
  if (!transaction) return fail(std::move(transaction).error());
  std::string buffer;
  // Reads up to PIECE_BYTES each call; at end of file gcount is short, and the call after it
  // returns 0 bytes. A 1.5 MiB file gives 1 MiB, then 0.5 MiB, which ends write_blob.
  auto written = write_blob(connection, id, UPLOAD_BLOB, [&]() -> StoreResult<std::string_view> {
    buffer.resize(PIECE_BYTES);
    upload.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (upload.bad()) return fail(io_error(fmt::format("cannot read the upload {}", job.upload.string())));
    buffer.resize(static_cast<std::size_t>(upload.gcount()));
    return std::string_view(buffer);
  });
  if (!written) return fail(std::move(written).error());
  // Clip i is stored as "reference:i" plus its suffix; references() rebuilds the list in this
  // order from those indexes.
  for (std::size_t i = 0; i < job.references.size(); ++i) {
    const std::string_view audio = job.references[i].audio;
    std::size_t offset = 0;
    auto kept = write_blob(connection, id, reference_blob(i, job.references[i].suffix),
                           [&]() -> StoreResult<std::string_view> {
                             // Clamping the offset keeps substr from throwing once the clip is
                             // used up; it then returns an empty piece.
                             const auto piece = audio.substr(std::min(offset, audio.size()), PIECE_BYTES);
                             offset += piece.size();
                             return piece;
                           });
    if (!kept) return fail(std::move(kept).error());
  }

  // The lock is taken only after the bytes are streamed, so concurrent submissions wait on each
  // other only for the count and the insert. It is a transaction lock, released at commit or
  // rollback.
  if (max_queued > 0 || job.max_queued_for_owner > 0) {
    if (auto locked = pg::exec(connection, QUEUE_LOCK_SQL); !locked) return fail(std::move(locked).error());
  }
  // The count before streaming may be stale; this one, made under the lock, is the one that
  // decides.
  if (max_queued > 0) {
    auto count = pg::exec(connection, "SELECT count(*) FROM orvella_jobs WHERE status = 'queued'");
    if (!count) return fail(std::move(count).error());
    if (static_cast<std::size_t>(pg::field_integer(count->get(), 0, 0)) >= max_queued) {
      return fail(StoreError{StoreError::Kind::QueueFull, "too many jobs are queued"});
    }
  }
  if (job.max_queued_for_owner > 0) {
    auto count = pg::exec(connection, "SELECT count(*) FROM orvella_jobs WHERE status = 'queued' AND owner = $1",
                          Params().text(job.owner));
    if (!count) return fail(std::move(count).error());
    if (static_cast<std::size_t>(pg::field_integer(count->get(), 0, 0)) >= job.max_queued_for_owner) {
      return fail(StoreError{StoreError::Kind::QueueFull, std::string(OWNER_SHARE_FULL)});
    }
  }
  // created_at comes from the database clock, and RETURNING gives the row as stored, including any
  // values the schema fills in such as version.
  auto inserted = pg::exec(
      connection,
      "INSERT INTO orvella_jobs (id, task, status, stage, options_json, file_name, upload_bytes, upload_suffix,"
      " created_at, owner) VALUES ($1, $2, 'queued', 'queued', $3, $4, $5, $6, " NOW_MS ", $7) RETURNING " RECORD_COLUMNS,
      Params()
          .text(id)
          .text(to_string(job.task))
          .text(job.options_json)
          .text(storable_text(job.file_name))
          .integer(static_cast<std::int64_t>(*written))
          .text(job.upload_suffix)
          .text(job.owner));
  if (!inserted) return fail(std::move(inserted).error());
  JobRecord record = read_record(inserted->get(), 0);
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed).error());
  // The local upload is removed only after the commit succeeds, so a failed submission leaves it
  // for the caller. Removal errors are ignored.
  upload.close();
  std::error_code ignored;
  std::filesystem::remove(job.upload, ignored);
  return record;
}

StoreResult<JobRecord> PostgresJobStore::get(std::string_view id) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto found = pg::exec(handle->get(), "SELECT " RECORD_COLUMNS " FROM orvella_jobs WHERE id = $1",
                        Params().text(id));
  if (!found) return fail(std::move(found).error());
  if (PQntuples(found->get()) == 0) return fail(not_found());
  return read_record(found->get(), 0);
}

// The parameters are $1 status, $2 the id to page after, $3 the row limit and $4 owner, with NULL
// turning a filter off. Newest first (seq descending).
StoreResult<JobPage> PostgresJobStore::list(const ListQuery& query) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  Params params;
  if (query.status) params.text(to_string(*query.status));
  else params.null();
  if (query.after) params.text(*query.after);
  else params.null();
  // One row more than asked for reveals whether another page exists without a separate count:
  // limit 20 asks for 21 rows.
  params.integer(static_cast<std::int64_t>(query.limit) + 1);
  if (query.owner) params.text(*query.owner);
  else params.null();
  // A page after a job that no longer exists, or is another owner's, is
  // empty: its place is gone.
  auto found = pg::exec(handle->get(),
                        "SELECT " RECORD_COLUMNS " FROM orvella_jobs"
                        " WHERE ($1::text IS NULL OR status = $1)"
                        " AND ($2::text IS NULL OR seq < (SELECT seq FROM orvella_jobs WHERE id = $2"
                        "  AND ($4::text IS NULL OR owner = $4)))"
                        " AND ($4::text IS NULL OR owner = $4)"
                        " ORDER BY seq DESC LIMIT $3",
                        params);
  if (!found) return fail(std::move(found).error());
  JobPage page;
  const int rows = PQntuples(found->get());
  for (int row = 0; row < rows && page.jobs.size() < query.limit; ++row) {
    page.jobs.push_back(read_record(found->get(), row));
  }
  // With limit 20, 21 rows return 20 jobs with has_more true; 20 rows or fewer return them all
  // with has_more false.
  page.has_more = static_cast<std::size_t>(rows) > query.limit;
  return page;
}

// Counts outside any transaction; submit uses it only for its early look before streaming.
StoreResult<std::size_t> PostgresJobStore::queued_count() {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto count = pg::exec(handle->get(), "SELECT count(*) FROM orvella_jobs WHERE status = 'queued'");
  if (!count) return fail(std::move(count).error());
  return static_cast<std::size_t>(pg::field_integer(count->get(), 0, 0));
}

StoreResult<std::size_t> PostgresJobStore::queued_count_of(std::string_view owner) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto count = pg::exec(handle->get(), "SELECT count(*) FROM orvella_jobs WHERE status = 'queued' AND owner = $1",
                        Params().text(owner));
  if (!count) return fail(std::move(count).error());
  return static_cast<std::size_t>(pg::field_integer(count->get(), 0, 0));
}

// Takes the oldest claimable job by seq: queued, or running with a lease that has passed by more
// than a backoff. The backoff is 0 for attempts up to 1, else ATTEMPT_BACKOFF shifted left by
// attempts minus 2, capped at 8: B for 2 attempts, 2B for 3, 256B from 10 on. Each claim adds 1 to
// attempts and version, sets the lease to now plus `lease` milliseconds and keeps the first
// started_at. An empty optional means nothing is claimable.
StoreResult<std::optional<Claim>> PostgresJobStore::claim(std::string_view worker_id,
                                                          std::chrono::milliseconds lease) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  // SKIP LOCKED: a job another replica is claiming right now is passed over,
  // not waited for; the next one is taken instead.
  auto claimed = pg::exec(
      handle->get(),
      "UPDATE orvella_jobs SET status = 'running', worker_id = $1, lease_until = " NOW_MS " + $2,"
      " started_at = coalesce(started_at, " NOW_MS "), version = version + 1, attempts = attempts + 1"
      " WHERE id = (SELECT id FROM orvella_jobs"
      "  WHERE status = 'queued' OR (status = 'running' AND lease_until"
      "   + CASE WHEN attempts <= 1 THEN 0 ELSE ($3::bigint << least(attempts - 2, 8)) END < " NOW_MS ")"
      "  ORDER BY seq LIMIT 1 FOR UPDATE SKIP LOCKED)"
      " RETURNING " RECORD_COLUMNS ", lease_until",
      Params().text(worker_id).integer(lease.count()).integer(ATTEMPT_BACKOFF.count()));
  if (!claimed) return fail(std::move(claimed).error());
  if (PQntuples(claimed->get()) == 0) return std::optional<Claim>();
  Claim claim;
  claim.job = read_record(claimed->get(), 0);
  // The lease's expiry is the lease_until column that RETURNING appended after the record.
  claim.lease = Lease{claim.job.id, std::string(worker_id), pg::field_integer(claimed->get(), 0, RECORD_COLUMN_COUNT)};
  return std::optional<Claim>(std::move(claim));
}

// The new expiry is counted from now, not from the old expiry: renewing at any time with 30 s
// makes the lease end 30 s after this statement. A lease that has already expired cannot be
// renewed.
StoreResult<Lease> PostgresJobStore::renew(const Lease& lease, std::chrono::milliseconds duration) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto renewed = pg::exec(handle->get(),
                          "UPDATE orvella_jobs SET lease_until = " NOW_MS " + $3 WHERE " HELD " RETURNING lease_until",
                          Params().text(lease.job_id).text(lease.worker_id).integer(duration.count()));
  if (!renewed) return fail(std::move(renewed).error());
  if (PQntuples(renewed->get()) == 0) return fail(lease_lost());
  return Lease{lease.job_id, lease.worker_id, pg::field_integer(renewed->get(), 0, 0)};
}

StoreResult<void> PostgresJobStore::export_upload(std::string_view id, const std::filesystem::path& destination) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  return read_blob(handle->get(), id, UPLOAD_BLOB, destination);
}

// An empty vector means the job exists without clips; NotFound means there is no job row at all.
StoreResult<std::vector<ReferenceClip>> PostgresJobStore::references(std::string_view id) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  // The job's row with its clips' pieces (a left join keeps a job without
  // any), in one statement so a deletion in between cannot split them. Binary
  // results: the pieces are bytes.
  auto found = pg::exec(handle->get(),
                        "SELECT b.name, b.data FROM orvella_jobs j LEFT JOIN orvella_job_blobs b"
                        " ON b.job_id = j.id AND b.name LIKE 'reference:%' WHERE j.id = $1 ORDER BY b.name, b.piece",
                        Params().text(id), /*binary_results*/ true);
  if (!found) return fail(std::move(found).error());
  const int rows = PQntuples(found->get());
  if (rows == 0) return fail(not_found());
  std::map<std::size_t, ReferenceClip> clips;
  // Rows come in text order of name, so "reference:10" precedes "reference:2". The map keyed by
  // the parsed index puts them back in numeric order, and each clip's pieces arrive together in
  // piece order and are appended.
  for (int row = 0; row < rows; ++row) {
    if (pg::is_null(found->get(), row, 0)) continue;
    auto name = pg::field(found->get(), row, 0).substr(REFERENCE_BLOB_PREFIX.size());
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (ec != std::errc{}) return fail(io_error(fmt::format("unreadable clip name in job {}", id)));
    auto& clip = clips[index];
    clip.suffix = std::string(end, name.data() + name.size());
    clip.audio += pg::field(found->get(), row, 1);
  }
  std::vector<ReferenceClip> ordered;
  for (auto& [index, clip] : clips) ordered.push_back(std::move(clip));
  return ordered;
}

// Unlike put_chunk, this leaves attempts unchanged, so progress alone does not reset claim's
// backoff.
StoreResult<void> PostgresJobStore::set_progress(const Lease& lease, const JobProgress& progress) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  Params params;
  params.text(lease.job_id).text(lease.worker_id);
  add_progress(params, progress);
  auto updated = pg::exec(handle->get(),
                          "UPDATE orvella_jobs SET stage = $3, audio_seconds = $4, audio_seconds_done = $5,"
                          " chunks_total = $6, chunks_done = $7, version = version + 1 WHERE " HELD,
                          params);
  if (!updated) return fail(std::move(updated).error());
  if (pg::affected_rows(updated->get()) == 0) return fail(lease_lost());
  return {};
}

// Parameters $8 to $11 are the chunk's index, plan total, audio seconds and body. Storing a chunk
// resets attempts to 1, so a job that produces output starts its backoff again from zero.
StoreResult<void> PostgresJobStore::put_chunk(const Lease& lease, const ChunkResult& chunk,
                                              const JobProgress& progress) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  Params params;
  params.text(lease.job_id).text(lease.worker_id);
  add_progress(params, progress)
      .integer(static_cast<std::int64_t>(chunk.index))
      .integer(static_cast<std::int64_t>(chunk.plan_total))
      .real(chunk.audio_seconds)
      .text(chunk.body);
  // One statement: the chunk and its progress land together or not at all,
  // and only while the lease is held.
  auto stored = pg::exec(handle->get(),
                         "WITH held AS ("
                         " UPDATE orvella_jobs SET stage = $3, audio_seconds = $4, audio_seconds_done = $5,"
                         " chunks_total = $6, chunks_done = $7, version = version + 1, attempts = 1 WHERE " HELD " RETURNING id)"
                         " INSERT INTO orvella_job_chunks (job_id, idx, plan_total, audio_seconds, body)"
                         " SELECT id, $8, $9, $10, $11 FROM held"
                         " ON CONFLICT (job_id, idx) DO UPDATE SET plan_total = EXCLUDED.plan_total,"
                         " audio_seconds = EXCLUDED.audio_seconds, body = EXCLUDED.body",
                         params);
  if (!stored) return fail(std::move(stored).error());
  // When HELD matches nothing, `held` is empty and nothing is inserted (0 rows). A chunk stored
  // again by a later attempt counts as 1 through ON CONFLICT DO UPDATE, which overwrites it.
  if (pg::affected_rows(stored->get()) == 0) return fail(lease_lost());
  return {};
}

// `first` is inclusive; the chunks come in index order. An empty vector means the job exists with
// no chunk from `first` on.
StoreResult<std::vector<ChunkResult>> PostgresJobStore::chunks_from(std::string_view id, std::uint64_t first) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  // The job's row with its chunks (a left join keeps a job without any), in
  // one statement so a deletion in between cannot split them.
  auto found = pg::exec(handle->get(),
                        "SELECT c.idx, c.plan_total, c.audio_seconds, c.body FROM orvella_jobs j"
                        " LEFT JOIN orvella_job_chunks c ON c.job_id = j.id AND c.idx >= $2 WHERE j.id = $1"
                        " ORDER BY c.idx",
                        Params().text(id).integer(static_cast<std::int64_t>(first)));
  if (!found) return fail(std::move(found).error());
  const int rows = PQntuples(found->get());
  if (rows == 0) return fail(not_found());
  std::vector<ChunkResult> chunks;
  for (int row = 0; row < rows; ++row) {
    if (pg::is_null(found->get(), row, 0)) continue;
    chunks.push_back(ChunkResult{static_cast<std::uint64_t>(pg::field_integer(found->get(), row, 0)),
                                 static_cast<std::uint64_t>(pg::field_integer(found->get(), row, 1)),
                                 pg::field_real(found->get(), row, 2), std::string(pg::field(found->get(), row, 3))});
  }
  return chunks;
}

// Ends the row, drops the inputs and writes every result in one transaction, so a lost lease or a
// failed write stores nothing. Each result becomes blob "result:" plus its name, and an empty body
// still gets one piece.
StoreResult<void> PostgresJobStore::succeed(const Lease& lease, const std::vector<NamedResult>& results) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  PGconn* connection = handle->get();
  auto transaction = pg::Transaction::begin(connection);
  if (!transaction) return fail(std::move(transaction).error());
  auto ended = end_leased_job(connection, lease,
                               "UPDATE orvella_jobs SET status = 'succeeded', stage = 'done', finished_at = " NOW_MS ","
                               " worker_id = NULL, lease_until = NULL, version = version + 1 WHERE " HELD,
                               Params().text(lease.job_id).text(lease.worker_id));
  if (!ended) return ended;
  for (const auto& result : results) {
    std::size_t offset = 0;
    auto written = write_blob(connection, lease.job_id, result_blob(result.name),
                              [&]() -> StoreResult<std::string_view> {
                                const auto piece = std::string_view(result.body).substr(
                                    std::min(offset, result.body.size()), PIECE_BYTES);
                                offset += piece.size();
                                return piece;
                              });
    if (!written) return fail(std::move(written).error());
  }
  return transaction->commit();
}

// The row becomes failed with the given status and message, and the inputs are dropped in the same
// transaction; result blobs are left as they are.
StoreResult<void> PostgresJobStore::fail_job(const Lease& lease, const JobFailure& failure) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  PGconn* connection = handle->get();
  auto transaction = pg::Transaction::begin(connection);
  if (!transaction) return fail(std::move(transaction).error());
  auto ended = end_leased_job(
      connection, lease,
      "UPDATE orvella_jobs SET status = 'failed', finished_at = " NOW_MS ", failure_status = $3,"
      " failure_message = $4, worker_id = NULL, lease_until = NULL, version = version + 1 WHERE " HELD,
      Params().text(lease.job_id).text(lease.worker_id).integer(failure.status).text(failure.message));
  if (!ended) return ended;
  return transaction->commit();
}

// Hands the job back to the queue. Taking 1 off attempts undoes the claim's increment, so a
// handback does not lengthen the backoff; greatest keeps it from going below 0.
StoreResult<void> PostgresJobStore::release(const Lease& lease) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto released = pg::exec(handle->get(),
                           "UPDATE orvella_jobs SET status = 'queued', worker_id = NULL, lease_until = NULL,"
                           " version = version + 1, attempts = greatest(attempts - 1, 0) WHERE " HELD,
                           Params().text(lease.job_id).text(lease.worker_id));
  if (!released) return fail(std::move(released).error());
  if (pg::affected_rows(released->get()) == 0) return fail(lease_lost());
  return {};
}

// Uses read_blob, so a missing result and a missing job both give NotFound.
StoreResult<void> PostgresJobStore::export_result(std::string_view id, std::string_view name,
                                                  const std::filesystem::path& destination) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  return read_blob(handle->get(), id, result_blob(name), destination);
}

// The block returns its connection to the pool before get acquires one, so this call never holds
// two at once. Canceling a running job makes its worker's next HELD write fail with LeaseLost.
StoreResult<JobRecord> PostgresJobStore::cancel(std::string_view id) {
  {
    auto handle = pool_.acquire();
    if (!handle) return fail(std::move(handle).error());
    auto canceled = pg::exec(handle->get(),
                             "UPDATE orvella_jobs SET status = 'canceled', finished_at = " NOW_MS ","
                             " worker_id = NULL, lease_until = NULL, version = version + 1"
                             " WHERE id = $1 AND status IN ('queued', 'running') RETURNING " RECORD_COLUMNS,
                             Params().text(id));
    if (!canceled) return fail(std::move(canceled).error());
    if (PQntuples(canceled->get()) == 1) return read_record(canceled->get(), 0);
  }
  return get(id);  // finished already (left as it is) or not there
}

// Deletes the job row only; NotFound when no row has this id.
StoreResult<void> PostgresJobStore::remove(std::string_view id) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto removed = pg::exec(handle->get(), "DELETE FROM orvella_jobs WHERE id = $1", Params().text(id));
  if (!removed) return fail(std::move(removed).error());
  if (pg::affected_rows(removed->get()) == 0) return fail(not_found());
  return {};
}

// finished_at is set by succeed, fail_job and cancel, so jobs ended any of these ways are found.
// They come oldest first, with seq breaking ties, and at most `limit` of them.
StoreResult<std::vector<std::string>> PostgresJobStore::finished_before(TimeMs cutoff, std::size_t limit) {
  auto handle = pool_.acquire();
  if (!handle) return fail(std::move(handle).error());
  auto found = pg::exec(handle->get(),
                        "SELECT id FROM orvella_jobs WHERE finished_at IS NOT NULL AND finished_at < $1"
                        " ORDER BY finished_at, seq LIMIT $2",
                        Params().integer(cutoff).integer(static_cast<std::int64_t>(limit)));
  if (!found) return fail(std::move(found).error());
  std::vector<std::string> ids;
  for (int row = 0; row < PQntuples(found->get()); ++row) ids.emplace_back(pg::field(found->get(), row, 0));
  return ids;
}

}  // namespace orvella::jobs
