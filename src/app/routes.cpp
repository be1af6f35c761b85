/*
 * Builds the server's one route table: each path is registered with its handler, most of them
 * bound to the shared state by with_state, and the finished table is then wrapped in layers. The
 * wrap calls come last, so every route, the job and page routes included, sits inside the same
 * layers, and moving a wrap call changes which layer sees a request first.
 */
#include "src/app/routes.h"

#include "src/app/access/api_key_layer.h"
#include "src/app/access/cors.h"
#include "src/app/handlers/inference.h"
#include "src/app/handlers/diarize.h"
#include "src/app/handlers/health.h"
#include "src/app/handlers/jobs.h"
#include "src/app/handlers/not_found.h"
#include "src/app/handlers/openai_fallback.h"
#include "src/app/handlers/openai_models.h"
#include "src/app/handlers/openai_transcriptions.h"
#include "src/app/handlers/ready.h"
#include "src/app/handlers/realtime.h"
#include "src/app/handlers/transcribe.h"
#include "src/app/handlers/ui.h"
#include "src/app/metrics/metrics_endpoint.h"

namespace orvella {
namespace {

// A handler that needs the shared state, bound to it.
template <auto HANDLER>
http::Handler with_state(std::shared_ptr<const AppState> state) {
  // Each handler holds its own copy of the shared pointer, so the state lives as long as any route
  // does; HANDLER is fixed at compile time and gets the state by reference.
  return [state = std::move(state)](http::RequestContext& context) { return HANDLER(*state, context); };
}

}  // namespace

// Built fresh on each call; the page paths come from the same ui_routes list that make_router
// registers, so the open paths and the served pages stay in step.
std::unordered_set<std::string> public_paths(bool metrics_public) {
  std::unordered_set<std::string> paths = {"/", "/health", "/ready"};
  for (auto& ui : handlers::ui_routes()) paths.insert(std::move(ui.path));
  if (metrics_public) paths.insert("/metrics");
  return paths;
}

http::Router make_router(std::shared_ptr<const AppState> state, const AccessSettings& access) {
  http::Router router(handlers::not_found_anywhere);
  router.get("/", handlers::health);
  router.get("/health", handlers::health);
  router.get("/ready", with_state<handlers::ready>(state));
  router.get("/metrics", metrics::metrics_handler(state->metrics));
  router.post("/transcribe", with_state<handlers::transcribe>(state));
  router.post("/diarize", with_state<handlers::diarize>(state));
  router.post("/inference", with_state<handlers::inference>(state));
  router.post("/v1/audio/transcriptions", with_state<handlers::openai_transcriptions>(state));
  router.post("/v1/audio/translations", handlers::openai_translations);
  // Built with the state and the allowed origins directly rather than through with_state.
  router.get(std::string(handlers::REALTIME_PATH), handlers::realtime(state, access.cors_origins));
  router.get("/v1/models", with_state<handlers::openai_models>(state));
  router.route_prefix(boost::beast::http::verb::get, std::string(handlers::OPENAI_MODELS_PREFIX),
                      with_state<handlers::openai_model>(state));
  router.post(std::string(handlers::JOBS_PATH), with_state<handlers::submit_job>(state));
  router.get(std::string(handlers::JOBS_PATH), with_state<handlers::list_jobs>(state));
  // One job's resources sit below /v1/jobs/ under ids of their own.
  const std::string job_prefix = std::string(handlers::JOBS_PATH) + "/";
  // Every method goes to the job handler, which answers a wrong one with the
  // methods that resource allows.
  for (auto method : {boost::beast::http::verb::get, boost::beast::http::verb::delete_, boost::beast::http::verb::post,
                      boost::beast::http::verb::put, boost::beast::http::verb::patch})
    router.route_prefix(method, job_prefix, with_state<handlers::job_resource>(state));
  for (auto& ui : handlers::ui_routes()) router.get(std::move(ui.path), std::move(ui.handler));

  router.wrap(metrics::count_requests(state->metrics));
  // With no origins configured the cross-origin layer is left out entirely.
  if (!access.cors_origins.empty()) router.wrap(access::cross_origin(access.cors_origins));
  // The key layer is added only when a key set exists and says keys are required; otherwise no
  // request is checked for a key.
  if (access.keys && access.keys->required())
    router.wrap(access::require_api_key(access.keys, public_paths(access.metrics_public), access.shared_jobs));
  router.wrap(handlers::openai_method_errors());
  return router;
}

}  // namespace orvella
