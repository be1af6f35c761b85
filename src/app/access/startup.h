#pragma once
// Start-up of access control: the API keys from the settings, the lines that
// say how the server is protected (never a key), and the reload of the key
// file on SIGHUP.

#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "common/result.h"
#include "src/app/access/api_keys.h"
#include "src/app/cli.h"

namespace orvella::access {

inline constexpr std::string_view ACCESS_LOG_TARGET = "orvella::access";

// The keys of the settings. Logs INFO "API keys required (<n> keys)" when
// keys are required, else, when `host` is not a loopback address, WARN that
// anyone who reaches the server may use it.
Result<std::shared_ptr<ApiKeys>, std::string> load_api_keys(const cli::Args& args);

// A literal loopback address (127.0.0.0/8, ::1) or "localhost".
bool is_loopback_host(std::string_view host);

// With a key file, SIGHUP re-reads it: INFO "API keys reloaded (<n> keys)",
// or WARN "API key reload failed, keeping the previous keys: <why>". Without
// one, SIGHUP keeps its default action.
void reload_keys_on_sighup(boost::asio::io_context& io, std::shared_ptr<ApiKeys> keys);

}  // namespace orvella::access
