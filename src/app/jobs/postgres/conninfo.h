#pragma once
// What may be said about a database connection string in a log line or an
// answer: where it points, never its password.

#include <string>
#include <string_view>

namespace orvella::jobs::pg {

// True for the strings --jobs-db takes: a postgres:// or postgresql:// URI,
// or libpq's key=value form.
bool looks_like_conninfo(std::string_view text);

// "postgresql://user@host:port/dbname" built from the parsed string's user,
// host, port and database only (so a password in the URI, in a query
// parameter or as password=... never appears); "(unreadable connection
// string)" when libpq cannot parse it, since its parse error may quote the
// string.
std::string describe_conninfo(const std::string& conninfo);

}  // namespace orvella::jobs::pg
