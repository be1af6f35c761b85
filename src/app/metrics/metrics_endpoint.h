#pragma once
// GET /metrics (the metrics in Prometheus' text format) and the layer that
// counts every request in them: its route, status and duration, and uploads
// refused for their size (413).

#include <memory>

#include "src/app/metrics/server_metrics.h"
#include "src/http/router.h"

namespace orvella::metrics {

http::Router::Layer count_requests(std::shared_ptr<ServerMetrics> metrics);

http::Handler metrics_handler(std::shared_ptr<const ServerMetrics> metrics);

}  // namespace orvella::metrics
