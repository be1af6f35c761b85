// The orvella process: runtime, logger, settings, shared state, router, then
// serving until killed. Exit status 2 for bad settings, 1 when start-up fails.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"
#include "common/ort_runtime.h"
#include "common/process_temp_dir.h"
#include "common/temp_file.h"
#include "src/app/access/startup.h"
#include "src/app/app_state.h"
#include "src/app/cli.h"
#include "src/app/engine_startup.h"
#include "src/app/jobs/job_run.h"
#include "src/app/jobs/sqlite_job_store.h"
#include "src/app/jobs/store_selection.h"
#include "src/app/routes.h"
#include "src/http/runtime.h"
#include "src/http/server.h"

namespace {

constexpr std::string_view STARTUP_LOG_TARGET = "orvella";

// The setting made absolute and free of symbolic links; as given when that
// fails (the directory may not exist yet). Nothing is created.
std::filesystem::path canonical_or_given(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  return ec ? dir : canonical;
}

orvella::AppState build_app_state(const orvella::cli::Args& args, std::filesystem::path model_dir,
                                  orvella::Engines engines) {
  orvella::AppState state;
  state.model_dir = std::move(model_dir);
  state.host = args.host;
  state.port = args.port;
  state.ffmpeg_dir = std::move(engines.ffmpeg_dir);
  state.transcriber = std::move(engines.transcriber);
  state.diarizer = std::move(engines.diarizer);
  state.max_upload_bytes = args.max_upload_bytes;
  state.ffmpeg_children = std::move(engines.ffmpeg_children);
  state.realtime = {.max_sessions = args.max_realtime_sessions,
                    .idle_timeout = std::chrono::seconds(args.idle_timeout_seconds),
                    .keep_model = args.load_transcription_model};
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: nothing else may read the environment meanwhile.
  orvella::ort::disable_telemetry_for_process();
  // The logger after the command line: --version and --help print their
  // text alone (loading the runtime for --version logs nothing).
  orvella::cli::Args args = orvella::cli::parse(argc, argv);
  // This process's temporary files, and its FFmpeg children's (they inherit
  // TMPDIR), go to a directory of its own, removed when main returns; those
  // of processes that were killed are removed now. Still before any thread.
  const auto system_temp = orvella::temp_directory();
  const auto swept = orvella::ProcessTempDir::sweep(system_temp);
  auto temp = orvella::ProcessTempDir::create(system_temp);
  if (!temp) {
    std::fprintf(stderr, "Error: cannot create a temporary directory in %s: %s\n", system_temp.c_str(),
                 temp.error().message().c_str());
    return 1;
  }
  ::setenv("TMPDIR", temp->path().c_str(), 1);
  std::optional<orvella::http::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  orvella::log::init();
  // The keys are settings too: read (and an open server warned of) first.
  auto keys = orvella::access::load_api_keys(args);
  if (!keys) {
    std::fprintf(stderr, "Error: %s\n", keys.error().c_str());
    return orvella::cli::USAGE_ERROR_STATUS;
  }
  // Then the port: a server that cannot have it says so before it
  // announces, creates or loads anything. It listens once ready to serve.
  const std::string address = fmt::format("{}:{}", args.host, args.port);
  auto listener = orvella::http::bind_listener(runtime->io(), address, orvella::http::Listen::Later);
  if (!listener) {
    std::fprintf(stderr, "Error: %s\n", listener.error().to_string().c_str());
    return 1;
  }
  if (swept > 0)
    orvella::log::info(STARTUP_LOG_TARGET, "Removed the temporary directories of {} stopped processes from {}", swept,
                       system_temp.string());
  auto model_dir = canonical_or_given(args.model_dir);
  auto engines = orvella::start_engines(args, model_dir);
  if (!engines) {
    std::fprintf(stderr, "Error: %s\n", engines.error().debug_string().c_str());
    return 1;
  }
  // The shared PostgreSQL store when --jobs-db names one, else the embedded
  // one under --data-dir.
  std::shared_ptr<orvella::jobs::JobStore> store;
  if (args.jobs_db) {
    auto shared = orvella::jobs::open_shared_job_store(*args.jobs_db);
    if (!shared) {
      std::fprintf(stderr, "Error: %s\n", shared.error().c_str());
      return 1;
    }
    store = std::move(*shared);
  } else {
    auto embedded = orvella::jobs::SqliteJobStore::open(args.data_dir);
    if (!embedded) {
      std::fprintf(stderr, "Error: %s\n", embedded.error().c_str());
      return 1;
    }
    store = std::shared_ptr<orvella::jobs::JobStore>(std::move(*embedded));
  }
  auto app_state = build_app_state(args, std::move(model_dir), std::move(*engines));
  if (args.jobs_db) {
    app_state.shared_job_store_health =
        std::make_shared<orvella::jobs::StoreHealth>(store, "jobs database", std::chrono::seconds(2));
  }
  app_state.jobs = std::make_shared<orvella::jobs::JobService>(
      store, orvella::jobs::JobEngines{app_state.transcriber, app_state.diarizer, app_state.metrics},
      orvella::jobs::JobSettings{.data_dir = args.data_dir,
                                 .workers = args.job_workers,
                                 .max_queued = args.max_queued_jobs,
                                 .max_queued_per_key = args.max_queued_jobs_per_key.value_or(
                                     (args.max_queued_jobs + 1) / 2),
                                 .retention = std::chrono::seconds(args.job_retention_seconds),
                                 .min_free_disk = args.min_free_disk,
                                 .lease = std::chrono::seconds(args.job_lease_seconds),
                                 .max_attempts = args.job_max_attempts,
                                 // Other replicas write to a shared store unheard of.
                                 .event_poll = args.jobs_db ? std::chrono::milliseconds(1000)
                                                            : orvella::jobs::JobSettings{}.event_poll});
  // The shared store named its database when it opened.
  if (!args.jobs_db) orvella::log::info(orvella::jobs::JOBS_LOG_TARGET, "Jobs are kept in {}", args.data_dir.string());
  app_state.jobs->start();
  auto state = std::make_shared<const orvella::AppState>(std::move(app_state));
  auto router = std::make_shared<const orvella::http::Router>(
      orvella::make_router(state, {*keys, args.cors_origins, args.metrics_public, args.shared_jobs}));
  auto connections = std::make_shared<orvella::http::ConnectionStats>();
  state->metrics->add_routes(router->patterns());
  state->metrics->set_sources({
      .transcriber_loaded = [engine = state->transcriber] { return engine->model_loaded(); },
      .diarizer_loaded = [engine = state->diarizer] { return engine->model_loaded(); },
      .ffmpeg_children = [children = state->ffmpeg_children] { return children ? children->in_use() : 0; },
      .connections = connections,
      .jobs =
          [jobs = state->jobs] {
            const auto counts = jobs->counts();
            return orvella::metrics::JobCounts{counts.queued, counts.running};
          },
  });
  orvella::access::reload_keys_on_sighup(runtime->io(), *keys);

  const auto limits = orvella::http::fit_to_open_files(orvella::http::ConnectionLimits{
      std::chrono::seconds(args.header_timeout_seconds), std::chrono::seconds(args.idle_timeout_seconds),
      args.max_connections, args.max_connections_per_ip});
  orvella::log::info(orvella::http::SERVER_LOG_TARGET, "Starting Orvella API server on {}", address);
  orvella::log::info(orvella::http::SERVER_LOG_TARGET, "Model directory: {}", state->model_dir.string());
  auto served =
      orvella::http::serve(*runtime, std::move(*listener), limits, std::move(router), std::move(connections));
  if (!served) {
    std::fprintf(stderr, "Error: %s\n", served.error().to_string().c_str());
    return 1;
  }
  return 0;
}
