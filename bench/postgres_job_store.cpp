// The shared job store's own cost, against a private PostgreSQL 15 server
// (started here in a temporary directory, removed at exit):
//
// - BM_UploadHour: one hour of 64 kbit/s MP3 (28.8 MB) streamed in and out
//   again; counters: the database's bytes per upload byte and its rows.
// - BM_JobCycle/replicas: the store's whole part of an hour-long job (claim,
//   progress, 15 chunk results, lease renewals, six answers) run by 1 or 2
//   store instances side by side, each on its own thread like two replicas'
//   workers; jobs per second, so the store's milliseconds per job-hour.
//
//   build/bench/bench_postgres_job_store --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/app/jobs/postgres/postgres_job_store.h"
#include "tests/support/postgres_server.h"

namespace {

using namespace std::chrono_literals;
using orvella::jobs::JobStore;
using orvella::testing::PostgresServer;

// A function-local static, so the PostgreSQL server is started on the first call and then shared
// by both benchmarks and all their runs until the program exits.
PostgresServer& server() {
  static PostgresServer instance;
  return instance;
}

// A failed open becomes an exception, so the benchmark stops instead of timing a missing store.
std::unique_ptr<JobStore> open_store(const std::string& database) {
  auto store = orvella::jobs::open_postgres_job_store({.conninfo = server().conninfo(database)});
  if (!store) throw std::runtime_error(store.error().message);
  return std::move(store).value();
}

// The generator has a fixed seed, so every run writes the same bytes; each char is the low byte of
// one 32-bit output, and an existing file of that name is overwritten.
std::filesystem::path write_upload(std::size_t bytes, const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / name;
  std::mt19937 generator(7);
  std::string data(bytes, '\0');
  for (auto& byte : data) byte = static_cast<char>(generator());
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

// pg_total_relation_size counts each table together with its indexes and TOAST data; std::stoll
// throws if psql prints something that is not a number.
long long database_bytes(const std::string& database) {
  return std::stoll(server().psql(database,
                                  "SELECT pg_total_relation_size('orvella_jobs') + "
                                  "pg_total_relation_size('orvella_job_chunks') + "
                                  "pg_total_relation_size('orvella_job_blobs')"));
}

long long database_rows(const std::string& database) {
  return std::stoll(server().psql(database,
                                  "SELECT (SELECT count(*) FROM orvella_jobs) + (SELECT count(*) FROM "
                                  "orvella_job_chunks) + (SELECT count(*) FROM orvella_job_blobs)"));
}

// 64,000 bit/s / 8 = 8,000 bytes per second, times 3,600 s = 28,800,000 bytes.
constexpr std::size_t MP3_HOUR_BYTES = 64'000 / 8 * 3600;

void BM_UploadHour(benchmark::State& state) {
  const auto database = server().create_database();
  auto store = open_store(database);
  const auto source = write_upload(MP3_HOUR_BYTES, "orvella-bench-hour.mp3");
  const auto copy = std::filesystem::temp_directory_path() / "orvella-bench-copy.mp3";
  // The size of the freshly created tables, taken before any upload so that `stored` counts only
  // what one upload adds.
  const long long empty = database_bytes(database);
  long long stored = 0;
  long long rows = 0;
  for (auto _ : state) {
    const auto upload = std::filesystem::temp_directory_path() / "orvella-bench-upload.mp3";
    // The copy is made inside the timed region, so its cost is part of each iteration's time;
    // `source` itself is never handed to the store.
    std::filesystem::copy_file(source, upload, std::filesystem::copy_options::overwrite_existing);
    auto job = store->submit({.task = orvella::jobs::JobTask::Inference, .file_name = "hour.mp3", .upload = upload,
                              .upload_bytes = MP3_HOUR_BYTES, .upload_suffix = ".mp3"},
                             0);
    if (!job) {
      state.SkipWithError(job.error().message.c_str());
      break;
    }
    if (auto out = store->export_upload(job->id, copy); !out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    // Measuring and cleaning up are left out of the timing. `stored` and `rows` are overwritten
    // each round, so the counters report the last iteration.
    state.PauseTiming();
    stored = database_bytes(database) - empty;
    rows = database_rows(database);
    (void)store->remove(job->id);
    // VACUUM makes the removed blob rows' space reusable, so the next iteration starts from about
    // the same table size instead of growing.
    server().psql(database, "VACUUM orvella_job_blobs");
    state.ResumeTiming();
  }
  // Each byte is counted twice, once in through submit and once out through export_upload: 57.6 MB
  // per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MP3_HOUR_BYTES * 2));
  // For example, 30,000,000 stored bytes give 30e6 / 28.8e6 ≈ 1.04.
  state.counters["db_bytes_per_upload_byte"] = static_cast<double>(stored) / MP3_HOUR_BYTES;
  state.counters["rows"] = static_cast<double>(rows);
  std::filesystem::remove(source);
  std::filesystem::remove(copy);
}
BENCHMARK(BM_UploadHour)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a worker asks of the store for one hour-long job at 240-second chunks.
void run_job_cycle(JobStore& store, const std::string& worker, const std::string& chunk_body,
                   const std::vector<JobStore::NamedResult>& answers) {
  auto claimed = store.claim(worker, 60s);
  // Throws both on an error and when no job is queued; BM_JobCycle submits the jobs before the
  // workers start.
  if (!claimed || !*claimed) throw std::runtime_error("nothing claimed");
  auto lease = (*claimed)->lease;
  orvella::jobs::JobProgress progress{orvella::jobs::JobStage::Preparing, 3600, 0, 15, 0};
  if (!store.set_progress(lease, progress)) throw std::runtime_error("progress");
  progress.stage = orvella::jobs::JobStage::Transcribing;
  for (std::uint64_t chunk = 0; chunk < 15; ++chunk) {
    progress.chunks_done = chunk + 1;
    // 15 chunks of 240 s cover the hour: after chunk 0 it is 240 s, after chunk 14 it is 3,600 s.
    progress.audio_seconds_done = 240.0 * (chunk + 1);
    if (!store.put_chunk(lease, {chunk, 15, 3600, chunk_body}, progress)) throw std::runtime_error("chunk");
    // Renews after chunks 4, 9 and 14, three times per job. Later calls use the lease that renew
    // returns, and the dereference assumes the renewal succeeded.
    if (chunk % 5 == 4) lease = *store.renew(lease, 60s);
  }
  if (!store.succeed(lease, answers)) throw std::runtime_error("succeed");
}

void BM_JobCycle(benchmark::State& state) {
  const int replicas = static_cast<int>(state.range(0));
  // Each Arg gets its own database, so the 1- and 2-replica runs never see each other's jobs.
  const auto database = server().create_database();
  std::vector<std::unique_ptr<JobStore>> stores;
  for (int i = 0; i < replicas; ++i) stores.push_back(open_store(database));
  // An hour of speech is about 9,000 words: 600 per chunk as JSON with
  // timestamps, and answers of that order.
  const std::string chunk_body(600 * 60, 'w');
  // About 2.95 MB of answers per job: 900,000 + 60,000 + 150,000 + 140,000 + 1,400,000 + 300,000
  // bytes.
  const std::vector<JobStore::NamedResult> answers = {
      {"json", std::string(900'000, 'j')},         {"text", std::string(60'000, 't')},
      {"srt", std::string(150'000, 's')},          {"vtt", std::string(140'000, 'v')},
      {"verbose_json", std::string(1'400'000, 'b')}, {"diarized_json", std::string(300'000, 'd')}};
  const auto upload = write_upload(4096, "orvella-bench-small.wav");
  constexpr int JOBS_PER_ROUND = 8;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < JOBS_PER_ROUND; ++i) {
      const auto copy = std::filesystem::temp_directory_path() / "orvella-bench-small-copy.wav";
      std::filesystem::copy_file(upload, copy, std::filesystem::copy_options::overwrite_existing);
      // All jobs are submitted through the first store while timing is paused; a failed submit
      // marks an error but the loop goes on.
      if (!stores[0]->submit({.file_name = "a.wav", .upload = copy, .upload_bytes = 4096}, 0)) {
        state.SkipWithError("submit failed");
      }
    }
    state.ResumeTiming();
    // fetch_sub returns the previous value, so exactly 8 calls see a positive count, one per
    // queued job, however the threads interleave.
    std::atomic<int> left{JOBS_PER_ROUND};
    std::vector<std::thread> workers;
    for (int r = 0; r < replicas; ++r) {
      // `r` is captured by value because the loop variable changes; everything else is captured by
      // reference.
      workers.emplace_back([&, r] {
        while (left.fetch_sub(1) > 0) run_job_cycle(*stores[r], "replica-" + std::to_string(r), chunk_body, answers);
      });
    }
    // Joining before the round ends keeps all eight cycles inside the timed region.
    for (auto& worker : workers) worker.join();
  }
  // kIsRate divides by the measured time, which is wall time here.
  state.counters["jobs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * JOBS_PER_ROUND), benchmark::Counter::kIsRate);
  // Jobs are never removed, so this is the whole database size after all rounds, base size
  // included, divided by every job run.
  state.counters["db_bytes_per_job_without_upload"] =
      static_cast<double>(database_bytes(database)) / static_cast<double>(state.iterations() * JOBS_PER_ROUND);
  std::filesystem::remove(upload);
}
// UseRealTime is needed because the work runs on worker threads, and the main thread's CPU time
// would not include it.
BENCHMARK(BM_JobCycle)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
