/*
 * Checks the transfer coding that frames a request's body, and rewrites a request target for the
 * log. body_framing_is_sound takes only the last Transfer-Encoding line and, from it, the text
 * after its last comma, trimmed, as the final coding. loggable_target walks the query string pair
 * by pair and uses holds_credential to replace the value of any pair whose name is in
 * CREDENTIAL_PARAMETERS.
 */
#include "src/http/request_framing.h"

#include <algorithm>
#include <array>

#include "common/text.h"

namespace orvella::http {
namespace {

namespace beast_http = boost::beast::http;

// Query parameters whose values are credentials, compared without case.
constexpr std::array<std::string_view, 7> CREDENTIAL_PARAMETERS = {"api_key", "api-key", "apikey", "key",
                                                                   "token", "access_token", "authorization"};

bool holds_credential(std::string_view name) {
  return std::any_of(CREDENTIAL_PARAMETERS.begin(), CREDENTIAL_PARAMETERS.end(),
                     [name](std::string_view credential) { return text::equals_ignoring_case(name, credential); });
}

}  // namespace

bool body_framing_is_sound(const beast_http::fields& headers) {
  // Several Transfer-Encoding lines are one list in their order: the final
  // coding is the last of the last line.
  std::string_view last_line;
  bool present = false;
  for (const auto& field : headers) {
    if (field.name() != beast_http::field::transfer_encoding) continue;
    present = true;
    last_line = std::string_view(field.value().data(), field.value().size());
  }
  if (!present) return true;
  // Example: the lines "gzip" then "gzip, chunked" give "chunked", which is sound; a single line
  // "chunked, gzip" gives "gzip", which is not.
  const auto comma = last_line.rfind(',');
  const auto final_coding = text::trim_spaces_and_tabs(comma == std::string_view::npos ? last_line : last_line.substr(comma + 1));
  return text::equals_ignoring_case(final_coding, "chunked");
}

std::string loggable_target(std::string_view target) {
  const auto question = target.find('?');
  // A target without '?' is returned unchanged; one with '?' keeps everything before the query as
  // it is.
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question + 1));
  std::string_view query = target.substr(question + 1);
  // Each pass copies one pair, up to the next '&'. Pairs without '=' and empty pairs are copied
  // unchanged, so "?a&key=abc&&b" becomes "?a&key=REDACTED&&b".
  for (bool first = true; ; first = false) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && holds_credential(pair.substr(0, equals))) {
      out += pair.substr(0, equals + 1);
      out += "REDACTED";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace orvella::http
