#include "src/app/routes.h"

#include "src/app/handlers/aio.h"
#include "src/app/handlers/diarize.h"
#include "src/app/handlers/health.h"
#include "src/app/handlers/jobs.h"
#include "src/app/handlers/not_found.h"
#include "src/app/handlers/openai_models.h"
#include "src/app/handlers/openai_transcriptions.h"
#include "src/app/handlers/ready.h"
#include "src/app/handlers/transcribe.h"
#include "src/app/handlers/ui.h"

namespace orvella {
namespace {

// A handler that needs the shared state, bound to it.
template <auto HANDLER>
http::Handler with_state(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](http::RequestContext& context) { return HANDLER(*state, context); };
}

}  // namespace

Router make_router(std::shared_ptr<const AppState> state) {
  // One job's resources sit below /v1/jobs/ under ids of its own.
  Router router([state](http::RequestContext& context) {
    if (handlers::is_job_path(context.head.path)) return handlers::job_resource(*state, context);
    return handlers::not_found(context);
  });
  router.get("/", handlers::health);
  router.get("/health", handlers::health);
  router.get("/ready", with_state<handlers::ready>(state));
  router.post("/transcribe", with_state<handlers::transcribe>(state));
  router.post("/diarize", with_state<handlers::diarize>(state));
  router.post("/inference", with_state<handlers::inference>(state));
  router.post("/v1/audio/transcriptions", with_state<handlers::openai_transcriptions>(state));
  router.get("/v1/models", with_state<handlers::openai_models>(state));
  router.post(std::string(handlers::JOBS_PATH), with_state<handlers::submit_job>(state));
  router.get(std::string(handlers::JOBS_PATH), with_state<handlers::list_jobs>(state));
  for (auto& ui : handlers::ui_routes()) router.get(std::move(ui.path), std::move(ui.handler));
  return router;
}

}  // namespace orvella
