#pragma once
// What the connection checks and shows of a request head beyond what the
// parser does: the transfer coding that frames its body, and its target as
// it may be logged.

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace orvella::http {

// Whether the body's framing can be trusted. A request with Transfer-Encoding
// must end its codings with "chunked" (RFC 9112 section 6.3): otherwise the
// body's length cannot be known (identity, gzip, "chunked, gzip", a
// look-alike such as "xchunked"), a Content-Length beside it must not be
// believed, and reading on would take the rest of the bytes for a next
// request. Such a request is answered 400 and its connection closed.
bool body_framing_is_sound(const boost::beast::http::fields& headers);

// The target with the value of every query parameter that may hold a
// credential (api_key, key, token, access_token, ... in any case) replaced
// by "REDACTED", for the log: a client that sends its API key in the query
// string does not get it written down.
std::string loggable_target(std::string_view target);

}  // namespace orvella::http
