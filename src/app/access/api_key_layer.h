#pragma once
// The API-key check in front of every route: when keys are required, a
// request to any path outside `public_paths` needs "Authorization: Bearer
// KEY" with a key in force (a WebSocket upgrade may carry it as the
// subprotocol "openai-insecure-api-key.KEY" instead, as browsers must). Paths are protected unless listed, so a route
// added later is protected without further code. Otherwise the answer is
//   401, WWW-Authenticate: Bearer (with error="invalid_token" for a wrong key)
//   under /v1: {"error":{"message":...,"type":"invalid_request_error","param":null,"code":"invalid_api_key"}}
//   elsewhere: {"error":"Unauthorized","message":...}
// Neither the answer nor the log holds the presented key. A request let in
// carries who it is (RequestContext::caller): the key's name, and, unless
// `shared_jobs`, when more than one key is in force, that keys are tenants.

#include <memory>
#include <string>
#include <unordered_set>

#include "src/app/access/api_keys.h"
#include "src/http/router.h"

namespace orvella::access {

http::Router::Layer require_api_key(std::shared_ptr<const ApiKeys> keys, std::unordered_set<std::string> public_paths,
                                    bool shared_jobs = false);

// Paths under the OpenAI-compatible API answer errors in its shape.
bool is_openai_path(std::string_view path);

}  // namespace orvella::access
