/*
 * Defines the jobs database's numbered migrations as SQL scripts and brings a database up to the
 * newest one. migrate takes a session advisory lock and hands over to migrate_locked. That step
 * creates the bookkeeping table if needed, reads the highest recorded version and refuses a newer
 * database. It then runs each later migration in its own transaction together with the row that
 * records it, so a migration and its record commit or fail together. The lock is released
 * afterwards whatever the outcome, and the version found before is returned.
 */
#include "src/app/jobs/postgres/schema.h"

#include <fmt/format.h>

#include "src/app/jobs/postgres/pg_connection.h"

namespace orvella::jobs::pg {

namespace {

// Any constant shared by every replica; these are the bytes of "orvjobs".
constexpr const char* LOCK_KEY = "31369575332274803";

// Runs only when no version is recorded, so its statements carry no IF NOT EXISTS. seq gives jobs
// a stable order for claiming and listing, while id is the key the other tables reference.
const char* const SCHEMA_V1 = R"sql(
CREATE TABLE orvella_jobs (
  seq bigserial NOT NULL UNIQUE,
  id text PRIMARY KEY,
  task text NOT NULL,
  status text NOT NULL,
  stage text NOT NULL,
  audio_seconds double precision NOT NULL DEFAULT 0,
  audio_seconds_done double precision NOT NULL DEFAULT 0,
  chunks_total bigint NOT NULL DEFAULT 0,
  chunks_done bigint NOT NULL DEFAULT 0,
  options_json text NOT NULL,
  file_name text NOT NULL,
  upload_bytes bigint NOT NULL,
  upload_suffix text NOT NULL,
  created_at bigint NOT NULL,
  started_at bigint,
  finished_at bigint,
  failure_status integer,
  failure_message text,
  version bigint NOT NULL DEFAULT 1,
  worker_id text,
  lease_until bigint
);
CREATE INDEX orvella_jobs_claimable ON orvella_jobs (seq) WHERE status IN ('queued', 'running');
CREATE INDEX orvella_jobs_by_status ON orvella_jobs (status, seq);
CREATE INDEX orvella_jobs_finished ON orvella_jobs (finished_at) WHERE finished_at IS NOT NULL;

CREATE TABLE orvella_job_chunks (
  job_id text NOT NULL REFERENCES orvella_jobs (id) ON DELETE CASCADE,
  idx bigint NOT NULL,
  plan_total bigint NOT NULL,
  audio_seconds double precision NOT NULL,
  body text NOT NULL,
  PRIMARY KEY (job_id, idx)
);

-- Uploads and answers in pieces of at most 1 MiB, so neither side ever holds
-- a whole file. The pieces go in before their job's row (deferred check).
CREATE TABLE orvella_job_blobs (
  job_id text NOT NULL REFERENCES orvella_jobs (id) ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED,
  name text NOT NULL,
  piece integer NOT NULL,
  data bytea NOT NULL,
  PRIMARY KEY (job_id, name, piece)
);
-- Audio does not compress; skip the attempt.
ALTER TABLE orvella_job_blobs ALTER COLUMN data SET STORAGE EXTERNAL;
)sql";


// Runs started since the job last kept a new chunk (JobRecord::attempts).
const char* const SCHEMA_V2 = "ALTER TABLE orvella_jobs ADD COLUMN attempts integer NOT NULL DEFAULT 0;";
// Jobs gained an owner (an API key's name); those made before belong to
// nobody, seen only by keys that see every job.
const char* const SCHEMA_V3 = R"sql(
ALTER TABLE orvella_jobs ADD COLUMN owner text NOT NULL DEFAULT '';
CREATE INDEX orvella_jobs_by_owner ON orvella_jobs (owner, status, seq);
)sql";

}  // namespace

// Built once on first use. The list must stay sorted by version from 1 without gaps, since
// latest_schema_version takes the last entry and migrate_locked runs the entries in list order.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> all = {{1, SCHEMA_V1}, {2, SCHEMA_V2}, {3, SCHEMA_V3}};
  return all;
}

int latest_schema_version() { return migrations().back().version; }

namespace {

// Keeps an unreachable database distinct, so a start can report it as unavailable rather than as a
// failed migration; every other store error becomes Failed.
SchemaError schema_error(const StoreError& error) {
  return {error.kind == StoreError::Kind::Unavailable ? SchemaError::Kind::Unavailable : SchemaError::Kind::Failed,
          error.message};
}

// Expects the caller to hold the advisory lock, so reading the current version and applying what
// follows it cannot interleave with another replica doing the same.
Result<int, SchemaError> migrate_locked(PGconn* connection) {
  auto created = exec(connection,
                      "CREATE TABLE IF NOT EXISTS orvella_schema_migrations ("
                      " version integer PRIMARY KEY,"
                      " applied_at timestamptz NOT NULL DEFAULT now())");
  if (!created) return fail(schema_error(created.error()));
  auto found = exec(connection, "SELECT coalesce(max(version), 0) FROM orvella_schema_migrations");
  if (!found) return fail(schema_error(found.error()));
  // coalesce makes an empty bookkeeping table read as 0, so a fresh database runs every migration
  // from 1.
  const int version = static_cast<int>(field_integer(found->get(), 0, 0));
  if (version > latest_schema_version()) {
    return fail(SchemaError{SchemaError::Kind::Newer,
                            fmt::format("the jobs database has schema version {}, newer than this orvella's {}: "
                                        "run a newer orvella against it",
                                        version, latest_schema_version())});
  }
  // Example: with version 1 found and migrations 1 to 3 known, 2 runs and commits, then 3. A
  // failure in 3 leaves the database recorded at 2, and the next start resumes from there.
  for (const auto& migration : migrations()) {
    if (migration.version <= version) continue;
    auto transaction = Transaction::begin(connection);
    if (!transaction) return fail(schema_error(transaction.error()));
    auto applied = exec_script(connection, migration.sql);
    if (!applied) return fail(schema_error(applied.error()));
    auto recorded = exec(connection, "INSERT INTO orvella_schema_migrations (version) VALUES ($1)",
                         Params().integer(migration.version));
    if (!recorded) return fail(schema_error(recorded.error()));
    if (auto committed = transaction->commit(); !committed) return fail(schema_error(committed.error()));
  }
  // Returns the version found before, not the one reached.
  return version;
}

}  // namespace

Result<int, SchemaError> migrate(PGconn* connection) {
  // A session-level lock, held across the transactions below; a second replica's lock call waits
  // here until the first has unlocked.
  const std::string lock_sql = fmt::format("SELECT pg_advisory_lock({})", LOCK_KEY);
  const std::string unlock_sql = fmt::format("SELECT pg_advisory_unlock({})", LOCK_KEY);
  auto locked = exec(connection, lock_sql.c_str());
  if (!locked) return fail(schema_error(locked.error()));
  // The unlock follows whether migration succeeded or not, so a failed start does not keep other
  // replicas waiting on this session.
  auto result = migrate_locked(connection);
  // A broken connection has released the lock with itself.
  (void)exec(connection, unlock_sql.c_str());
  return result;
}

}  // namespace orvella::jobs::pg
