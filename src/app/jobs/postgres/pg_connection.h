#pragma once
// A thin RAII layer over libpq: owned connections and results, statement
// parameters, and the translation of libpq's failures into the job store's
// typed errors (a database that went away is Unavailable, not Io, so callers
// can answer "try again later" and keep their work).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "src/app/jobs/job_store.h"

namespace orvella::jobs::pg {

struct ConnectionCloser {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

// A statement's parameters, $1, $2, ... in the order they are added. Text
// values are copied; binary ones are referenced and must outlive the call.
class Params {
 public:
  Params& text(std::string_view value);
  Params& integer(std::int64_t value);
  Params& real(double value);
  Params& null();
  template <class T>
  Params& optional_integer(const std::optional<T>& value) {
    return value ? integer(static_cast<std::int64_t>(*value)) : null();
  }
  Params& binary(const char* data, std::size_t size);

  int count() const { return static_cast<int>(entries_.size()); }
  // Arrays for PQexecParams, valid while this object is unchanged.
  struct Arrays {
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };
  Arrays arrays() const;

 private:
  struct Entry {
    std::optional<std::string> text;  // nullopt with data == nullptr: NULL
    const char* data = nullptr;
    std::size_t size = 0;
  };
  std::vector<Entry> entries_;
};

// Opens a connection from a libpq connection string (key=value or URI),
// with the defaults a long-running server wants (a connect timeout, TCP
// keepalives, an application name) unless the string sets them itself.
// Fails Unavailable with libpq's message.
StoreResult<Connection> connect(const std::string& conninfo);

// The error for a failed call on this connection (result may be null).
StoreError error_of(PGconn* connection, const PGresult* result);
// True for SQLSTATEs that mean "the server cannot serve now": connection
// failures, shutdowns, too many connections, serialization conflicts.
bool is_transient_sqlstate(std::string_view sqlstate);

// Runs one statement; text results unless binary_results.
StoreResult<ResultPtr> exec(PGconn* connection, const char* sql, const Params& params = {},
                            bool binary_results = false);

// Runs statements without parameters, several allowed (a migration).
StoreResult<void> exec_script(PGconn* connection, const char* sql);

// Field access on text results.
bool is_null(const PGresult* result, int row, int column);
std::string_view field(const PGresult* result, int row, int column);
std::int64_t field_integer(const PGresult* result, int row, int column);
double field_real(const PGresult* result, int row, int column);
std::optional<std::int64_t> field_optional_integer(const PGresult* result, int row, int column);
// Rows changed by an INSERT/UPDATE/DELETE.
std::uint64_t affected_rows(const PGresult* result);

// BEGIN ... COMMIT on one connection; rolled back unless committed.
class Transaction {
 public:
  static StoreResult<Transaction> begin(PGconn* connection);
  StoreResult<void> commit();
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;

 private:
  explicit Transaction(PGconn* connection) : connection_(connection) {}
  PGconn* connection_;
};

}  // namespace orvella::jobs::pg
