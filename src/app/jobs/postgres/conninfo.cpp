/*
 * Recognizes connection strings by their shape alone, and rebuilds a password-free URI from the
 * fields libpq parses out of one.
 */
#include "src/app/jobs/postgres/conninfo.h"

#include <memory>

#include <libpq-fe.h>

namespace orvella::jobs::pg {

bool looks_like_conninfo(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://") ||
         text.find('=') != std::string_view::npos;
}

std::string describe_conninfo(const std::string& conninfo) {
  char* error = nullptr;
  // The unique_ptr frees libpq's option array on every return path. A parse error message is freed
  // at once and never read.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
      PQconninfoParse(conninfo.c_str(), &error), &PQconninfoFree);
  if (error) PQfreemem(error);
  if (!options) return "(unreadable connection string)";
  std::string user, host, port, dbname;
  // The array ends at an entry with a null keyword; unset and empty values are skipped.
  for (auto* option = options.get(); option->keyword; ++option) {
    if (!option->val || !*option->val) continue;
    const std::string_view key = option->keyword;
    if (key == "user") user = option->val;
    else if (key == "host") host = option->val;
    else if (key == "hostaddr" && host.empty()) host = option->val;
    else if (key == "port") port = option->val;
    else if (key == "dbname") dbname = option->val;
  }
  std::string text = "postgresql://";
  if (!user.empty()) text += user + "@";
  text += host.empty() ? "(default host)" : host;
  if (!port.empty()) text += ":" + port;
  text += "/" + dbname;
  return text;
}

}  // namespace orvella::jobs::pg
