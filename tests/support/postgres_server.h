#pragma once
// A private PostgreSQL 15 server for tests: initdb into a new temporary
// directory, started with pg_ctl on a Unix socket in that directory (no TCP
// port), password authentication, and everything removed on destruction.
//
//   PostgresServer server;                       // throws if it cannot start
//   std::string db = server.create_database();   // a fresh database
//   open_store(server.conninfo(db));
//
// initdb refuses to run as root, so as root the server's commands run as the
// `postgres` account (runuser) in a directory it owns.

#include <filesystem>
#include <string>
#include <string_view>

namespace orvella::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();  // stops the server at once and removes its directory
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // libpq key=value connection string for a database, with the password.
  std::string conninfo(std::string_view database = "postgres") const;
  // The same as a postgresql:// URI (the socket directory percent-encoded).
  std::string uri(std::string_view database = "postgres") const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& socket_dir() const { return dir_; }

  // A new empty database with a unique name, returned.
  std::string create_database();
  // Runs SQL with psql in a database; returns its standard output (unaligned,
  // tuples only). Throws on failure.
  std::string psql(std::string_view database, std::string_view sql) const;

  // pg_ctl stop (fast: open connections are ended) and start again, waiting.
  void stop();
  void start();

  // The server's own log so far.
  std::string log_text() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path data_dir_;
  std::string user_ = "orvella_test";
  std::string password_;
  int next_database_ = 0;
  bool running_ = false;
};

}  // namespace orvella::testing
