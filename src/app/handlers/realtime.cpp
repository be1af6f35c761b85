/*
 * Builds the handler for live transcription sessions. The returned lambda vets a request in a
 * fixed order: the WebSocket upgrade, the intent query, the Origin, then the session limit,
 * answering each refusal through api_error_response. Once a place is taken in the realtime
 * metrics, a SessionSlot holds it and moves into the WebSocket callback set on the context, so the
 * place is released when that callback is destroyed. The 101 answer echoes the "realtime"
 * subprotocol when it is offered, and the session itself runs in realtime::run_session with
 * options taken from the state and the request.
 */
#include "src/app/handlers/realtime.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "common/text.h"
#include "src/app/handlers/openai_error_response.h"
#include "src/app/handlers/query_string.h"
#include "src/app/realtime/session.h"

namespace orvella::handlers {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view SUBPROTOCOL = "realtime";

// The comma-separated tokens of a header value, trimmed.
std::vector<std::string_view> header_tokens(std::string_view value) {
  std::vector<std::string_view> tokens;
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto token = text::trim_spaces_and_tabs(value.substr(0, comma));
    if (!token.empty()) tokens.push_back(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return tokens;
}

// A page of this server (its Origin names the Host it asked), or of an origin
// --cors-origin allows. Clients other than browsers send no Origin.
bool origin_allowed(const http::RequestHead& head, const std::vector<std::string>& allowed) {
  const auto origin = head.headers[beast_http::field::origin];
  // A request with no Origin header, or an allowed list holding "*", passes without any
  // comparison.
  if (origin.empty()) return true;
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return true;
  if (std::find(allowed.begin(), allowed.end(), origin) != allowed.end()) return true;
  const auto host = head.headers[beast_http::field::host];
  const auto authority = origin.substr(origin.find("://") == std::string_view::npos ? 0 : origin.find("://") + 3);
  return !host.empty() && text::equals_ignoring_case(authority, host);
}

// The earlier protocol's clients announce it ("OpenAI-Beta: realtime=v1") and
// expect its event names from the first event on.
realtime::Shape first_shape(const http::RequestHead& head) {
  const auto beta = head.headers["OpenAI-Beta"];
  // A substring search, so "realtime=v1" anywhere in the header value selects the earlier shape.
  return beta.find("realtime=v1") != std::string_view::npos ? realtime::Shape::Earlier : realtime::Shape::Current;
}

// Holds a place among the sessions --max-realtime-sessions allows.
struct SessionSlot {
  // The slot is not copyable, so each slot reports exactly one close, from its destructor, for the
  // place try_open counted.
  explicit SessionSlot(std::shared_ptr<metrics::ServerMetrics> counted) : metrics(std::move(counted)) {}
  std::shared_ptr<metrics::ServerMetrics> metrics;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { metrics->realtime.closed(); }
};

http::Response refusal(unsigned status, std::string message, std::string code, std::optional<std::string> param = {}) {
  return api_error_response({status, std::move(message), std::move(param), std::move(code)});
}

}  // namespace

http::Handler realtime(std::shared_ptr<const AppState> state, std::vector<std::string> cors_origins) {
  return [state = std::move(state), cors_origins = std::move(cors_origins)](
             http::RequestContext& context) -> boost::asio::awaitable<http::Response> {
    const auto& head = context.head;
    if (!context.websocket_upgrade) {
      auto response = refusal(426, "This endpoint takes a WebSocket: send GET with 'Upgrade: websocket'.",
                              "websocket_required");
      response.set(beast_http::field::upgrade, "websocket");
      co_return response;
    }
    // Every intent parameter is checked. An absent one is accepted, but any value other than
    // "transcription" refuses the request, even if another intent parameter is correct.
    for (const auto& [name, value] : query_pairs(head.target)) {
      if (name == "intent" && value != "transcription")
        co_return refusal(400, "Only transcription sessions are served: use ?intent=transcription.", "invalid_value",
                          "intent");
    }
    if (!origin_allowed(head, cors_origins))
      co_return refusal(403, "Pages of this origin may not open live sessions here.", "origin_not_allowed");
    const auto& settings = state->realtime;
    // try_open checks and counts in one step; the slot made right after is what hands the place
    // back.
    if (!state->metrics->realtime.try_open(settings.max_sessions))
      co_return refusal(429, "Too many live sessions are open; try again later.", "too_many_sessions");
    auto slot = std::make_shared<SessionSlot>(state->metrics);

    // 11 is HTTP/1.1 in Beast's version numbering.
    http::Response answer{beast_http::status::switching_protocols, 11};
    const auto offered = header_tokens(head.headers[beast_http::field::sec_websocket_protocol]);
    if (std::find(offered.begin(), offered.end(), SUBPROTOCOL) != offered.end())
      answer.set(beast_http::field::sec_websocket_protocol, SUBPROTOCOL);
    // The aliasing shared_ptr points at the realtime part while sharing ownership of the whole
    // ServerMetrics, so that part outlives the session.
    realtime::SessionOptions options{
        .engine = state->transcriber,
        .pool = &context.blocking,
        .metrics = std::shared_ptr<metrics::RealtimeMetrics>(state->metrics, &state->metrics->realtime),
        .idle_timeout = settings.idle_timeout,
        .max_buffered_seconds = settings.max_buffered_seconds,
        .keep_model = settings.keep_model,
        .shape = first_shape(head),
        .span = context.span,
    };
    // The callback owns the slot, so the place is released when the callback is destroyed, whether
    // the session ran and ended or the callback never ran.
    context.websocket = [slot = std::move(slot), options = std::move(options)](
                            http::WebSocket& socket) -> boost::asio::awaitable<void> {
      log::write_in(options.span, log::Level::Info, realtime::LOG_TARGET, "Live session opened");
      co_await realtime::run_session(socket, options);
    };
    co_return answer;
  };
}

}  // namespace orvella::handlers
