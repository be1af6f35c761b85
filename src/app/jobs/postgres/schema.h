#pragma once
// The jobs database's schema, kept in numbered migrations. Every replica
// applies the missing ones at start under one advisory lock, so replicas
// starting together neither race nor apply a migration twice; a database
// already past this binary's newest migration is refused, never touched.

#include <string>
#include <vector>

#include <libpq-fe.h>

#include "common/result.h"

namespace orvella::jobs::pg {

struct Migration {
  int version;
  const char* sql;  // one or more statements, run in one transaction
};

// Every migration this binary knows, in version order from 1.
const std::vector<Migration>& migrations();
int latest_schema_version();

struct SchemaError {
  enum class Kind { Newer, Unavailable, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

// Brings the database to latest_schema_version() and returns the version it
// found before (0 for an empty database). Holds a session advisory lock for
// the duration; a database whose recorded version is newer than this binary's
// fails Newer with a message naming both versions.
Result<int, SchemaError> migrate(PGconn* connection);

}  // namespace orvella::jobs::pg
