/*
 * Loads the API keys at start and logs how the server is protected. When a key file is configured,
 * it rearms a SIGHUP wait after every signal, so each hangup reloads the file.
 */
#include "src/app/access/startup.h"

#include <csignal>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/log.h"

namespace orvella::access {
namespace {

void wait_for_hangup(std::shared_ptr<boost::asio::signal_set> signals, std::shared_ptr<ApiKeys> keys) {
  signals->async_wait([signals, keys](const boost::system::error_code& ec, int) {
    // An error, such as a cancelled wait, ends the loop without rearming.
    if (ec) return;
    auto reloaded = keys->reload();
    if (reloaded) log::info(ACCESS_LOG_TARGET, "API keys reloaded ({} keys)", *reloaded);
    else log::warn(ACCESS_LOG_TARGET, "API key reload failed, keeping the previous keys: {}", reloaded.error());
    wait_for_hangup(signals, keys);
  });
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  // Strips the brackets so "[::1]" parses as an address. Anything that does not parse, such as a
  // host name other than localhost, counts as not loopback.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  return !ec && address.is_loopback();
}

Result<std::shared_ptr<ApiKeys>, std::string> load_api_keys(const cli::Args& args) {
  auto keys = ApiKeys::create(args.api_keys, args.api_keys_file, args.admin_api_keys);
  // The error is passed through unchanged, so the caller sees the message that names the file.
  if (!keys) return keys;
  if ((*keys)->required()) {
    log::info(ACCESS_LOG_TARGET, "API keys required ({} keys)", (*keys)->count());
  } else if (!is_loopback_host(args.host)) {
    log::warn(ACCESS_LOG_TARGET,
              "No API keys set: anyone who can reach {} may use this server (set --api-key or --api-keys-file)",
              args.host);
  }
  return keys;
}

void reload_keys_on_sighup(boost::asio::io_context& io, std::shared_ptr<ApiKeys> keys) {
  if (!keys->file()) return;
  auto signals = std::make_shared<boost::asio::signal_set>(io, SIGHUP);
  wait_for_hangup(std::move(signals), std::move(keys));
}

}  // namespace orvella::access
