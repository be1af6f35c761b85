/*
 * Builds the router layer that times each request and records its route, status and duration in
 * ServerMetrics, plus a 413 refusal and the caller's key name, and the handler that serves the
 * rendered metrics text. The layer records only after the inner handlers have produced a response,
 * so a request whose handler throws is not counted.
 */
#include "src/app/metrics/metrics_endpoint.h"

#include <chrono>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "src/app/metrics/prometheus_text.h"

namespace orvella::metrics {

namespace beast_http = boost::beast::http;

http::Router::Layer count_requests(std::shared_ptr<ServerMetrics> metrics) {
  return [metrics = std::move(metrics)](http::RequestContext& context,
                                        const http::Router::Next& next) -> boost::asio::awaitable<http::Response> {
    // The steady clock is used, not the system clock, so a clock change cannot make a duration
    // negative.
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await next(context);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const unsigned status = response.result_int();
    metrics->record_request(context.route, status, took.count());
    if (status == 413) metrics->record_upload_too_large();
    // A request with an empty key name adds no per-key series.
    if (!context.caller.key_name.empty()) metrics->record_key_request(context.caller.key_name);
    co_return response;
  };
}

http::Handler metrics_handler(std::shared_ptr<const ServerMetrics> metrics) {
  return [metrics = std::move(metrics)](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
    // 11 is HTTP/1.1 in Beast's version numbering.
    http::Response response{beast_http::status::ok, 11};
    response.set(beast_http::field::content_type, CONTENT_TYPE);
    response.set(beast_http::field::cache_control, "no-store");
    // The text is rendered fresh on each scrape, and no-store keeps caches from serving stale
    // counts.
    response.body() = metrics->render();
    co_return response;
  };
}

}  // namespace orvella::metrics
