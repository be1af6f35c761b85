#include "src/app/jobs/postgres/pg_connection.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace orvella::jobs::pg {

Params& Params::text(std::string_view value) {
  entries_.push_back({std::string(value), nullptr, 0});
  return *this;
}

Params& Params::integer(std::int64_t value) { return text(std::to_string(value)); }

// fmt's shortest form reads back to the same double.
Params& Params::real(double value) { return text(fmt::format("{}", value)); }

Params& Params::null() {
  entries_.push_back({std::nullopt, nullptr, 0});
  return *this;
}

Params& Params::binary(const char* data, std::size_t size) {
  // A zero-length value still needs a non-null pointer, or libpq sends NULL.
  static const char empty = 0;
  entries_.push_back({std::nullopt, size == 0 ? &empty : data, size});
  return *this;
}

Params::Arrays Params::arrays() const {
  Arrays arrays;
  for (const auto& entry : entries_) {
    if (entry.text) {
      arrays.values.push_back(entry.text->c_str());
      arrays.lengths.push_back(0);
      arrays.formats.push_back(0);
    } else {
      arrays.values.push_back(entry.data);
      arrays.lengths.push_back(static_cast<int>(entry.size));
      arrays.formats.push_back(entry.data ? 1 : 0);
    }
  }
  return arrays;
}

namespace {

// libpq's messages end in a newline and may span lines (DETAIL, HINT); one
// line is enough for a log event or an answer.
std::string first_line(const char* message) {
  std::string text = message ? message : "";
  if (const auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text.empty() ? "no message from the database" : text;
}

}  // namespace

StoreResult<Connection> connect(const std::string& conninfo) {
  // Entries before "dbname" are defaults the connection string may override
  // (libpq takes the last value of a repeated key). Keepalives notice a
  // database host that vanished without closing the connection.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "application_name", "dbname", nullptr};
  const char* values[] = {"5", "30", "10", "3", "orvella", conninfo.c_str(), nullptr};
  Connection connection(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (!connection) return fail(StoreError{StoreError::Kind::Unavailable, "out of memory opening a database connection"});
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return fail(StoreError{StoreError::Kind::Unavailable,
                           "the jobs database cannot be reached: " + first_line(PQerrorMessage(connection.get()))});
  }
  // libpq prints the server's notices and a shutdown's farewell to standard
  // error by default; errors reach callers as values instead.
  PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

bool is_transient_sqlstate(std::string_view sqlstate) {
  return sqlstate.starts_with("08")      // connection exception
         || sqlstate.starts_with("40")   // serialization failure, deadlock: retry
         || sqlstate == "53300"          // too many connections
         || sqlstate == "57P01"          // admin shutdown
         || sqlstate == "57P02"          // crash shutdown
         || sqlstate == "57P03"          // cannot connect now (starting up)
         || sqlstate == "57014";         // query canceled (statement timeout)
}

StoreError error_of(PGconn* connection, const PGresult* result) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const bool lost = connection == nullptr || PQstatus(connection) != CONNECTION_OK;
  if (lost || (state && is_transient_sqlstate(state))) {
    const char* message = result ? PQresultErrorMessage(result) : nullptr;
    if (!message || !*message) message = connection ? PQerrorMessage(connection) : nullptr;
    return {StoreError::Kind::Unavailable, "the jobs database is unavailable: " + first_line(message)};
  }
  const char* message = result ? PQresultErrorMessage(result) : PQerrorMessage(connection);
  return {StoreError::Kind::Io, "jobs database error: " + first_line(message)};
}

StoreResult<ResultPtr> exec(PGconn* connection, const char* sql, const Params& params, bool binary_results) {
  const auto arrays = params.arrays();
  ResultPtr result(PQexecParams(connection, sql, params.count(), nullptr, arrays.values.data(),
                                arrays.lengths.data(), arrays.formats.data(), binary_results ? 1 : 0));
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_of(connection, result.get()));
  return result;
}

StoreResult<void> exec_script(PGconn* connection, const char* sql) {
  ResultPtr result(PQexec(connection, sql));
  const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error_of(connection, result.get()));
  return {};
}

bool is_null(const PGresult* result, int row, int column) { return PQgetisnull(result, row, column) != 0; }

std::string_view field(const PGresult* result, int row, int column) {
  return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::int64_t field_integer(const PGresult* result, int row, int column) {
  const auto text = field(result, row, column);
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double field_real(const PGresult* result, int row, int column) {
  const auto text = field(result, row, column);
  double value = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::optional<std::int64_t> field_optional_integer(const PGresult* result, int row, int column) {
  if (is_null(result, row, column)) return std::nullopt;
  return field_integer(result, row, column);
}

std::uint64_t affected_rows(const PGresult* result) {
  const char* text = PQcmdTuples(const_cast<PGresult*>(result));
  return text && *text ? std::strtoull(text, nullptr, 10) : 0;
}

StoreResult<Transaction> Transaction::begin(PGconn* connection) {
  auto started = exec(connection, "BEGIN");
  if (!started) return fail(std::move(started).error());
  return Transaction(connection);
}

StoreResult<void> Transaction::commit() {
  PGconn* connection = connection_;
  connection_ = nullptr;
  auto done = exec(connection, "COMMIT");
  if (!done) return fail(std::move(done).error());
  // A COMMIT of a transaction that had failed answers ROLLBACK, not an error.
  if (std::string_view(PQcmdStatus(done->get())) != "COMMIT") {
    return fail(StoreError{StoreError::Kind::Io, "jobs database error: the transaction was rolled back"});
  }
  return {};
}

Transaction::~Transaction() {
  if (connection_ && PQstatus(connection_) == CONNECTION_OK) (void)exec(connection_, "ROLLBACK");
}

Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}

}  // namespace orvella::jobs::pg
