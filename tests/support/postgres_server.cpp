/*
 * Runs a throwaway PostgreSQL server through its command-line tools, each started as a child by
 * run(). The constructor makes a private directory, runs initdb with a generated password, appends
 * settings to postgresql.conf and starts the server; start, stop, psql and create_database drive
 * it afterwards, and the destructor stops it and deletes the directory.
 */
#include "tests/support/postgres_server.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvella::testing {

namespace fs = std::filesystem;

namespace {

const fs::path PG_BIN = ORVELLA_TEST_PG_BIN;
// listen_addresses is empty, so no TCP socket opens; the port only names the Unix socket file in
// dir_, and conninfo, uri and psql must all give the same one.
constexpr const char* PORT = "5432";

bool as_root() { return ::geteuid() == 0; }

// Runs a program (as `postgres` when we are root), its output captured into
// `output` when given; returns its exit status.
int run(std::vector<std::string> args, std::string* output = nullptr,
        const std::vector<std::string>& env = {}) {
  // Prepended, so args[0] becomes runuser and the tool runs as the postgres account.
  if (as_root()) args.insert(args.begin(), {"runuser", "-u", "postgres", "--"});
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Every path handed over is absolute; as `postgres` the working directory
    // (often under root's home) may not be enterable, and psql would say so
    // in the output read back.
    if (::chdir("/") != 0) ::_exit(127);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // End of file comes only once every holder of the write end has closed it; the parent closed its
  // own copy above, or this read would never end.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = std::move(text);
  // A child ended by a signal counts as 128 and a failed chdir or exec as 127, so callers see both
  // as failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void run_or_throw(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  std::string output;
  // Taken before args is moved away and before run may prepend runuser, so the message names the
  // tool itself.
  const std::string what = args.front();
  if (run(std::move(args), &output, env) != 0) throw std::runtime_error(what + " failed: " + output);
}

std::string random_password() {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string text = "pw-";
  // The alphabet has 62 characters, so each of the 20 picks is device() % 62, and the password is
  // 23 characters long with the prefix.
  for (int i = 0; i < 20; ++i) text.push_back(LETTERS[device() % (sizeof LETTERS - 1)]);
  return text;
}

std::string percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
    else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

}  // namespace

PostgresServer::PostgresServer() : password_(random_password()) {
  // Under /tmp when root: the postgres account must be able to reach it, and
  // a test's private TMPDIR may not let it through. Short, too: a Unix
  // socket's path is limited to about 100 bytes.
  const char* tmp = std::getenv("TMPDIR");
  // As root the base is always /tmp; otherwise a non-empty TMPDIR is used. mkdtemp replaces the
  // six X's and creates the directory with mode 0700.
  std::string pattern = std::string(!as_root() && tmp && *tmp ? tmp : "/tmp") + "/orvella-pg-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  dir_ = fs::canonical(pattern);
  data_dir_ = dir_ / "data";
  if (as_root()) {
    const passwd* account = ::getpwnam("postgres");
    if (!account) throw std::runtime_error("no postgres account to run the test server as");
    // The postgres account must own the directory so that initdb, run as that account, can create
    // the data directory in it.
    if (::chown(dir_.c_str(), account->pw_uid, account->pw_gid) != 0) throw std::runtime_error("chown failed");
  }
  // The directory (0700) keeps the password file private.
  const fs::path password_file = dir_ / "password";
  {
    std::ofstream out(password_file);
    out << password_ << "\n";
  }
  run_or_throw({(PG_BIN / "initdb").string(), "-D", data_dir_.string(), "-U", user_, "--pwfile",
                password_file.string(), "-A", "scram-sha-256", "-E", "UTF8", "--no-locale", "--no-sync"});
  // initdb has stored the password by this point, so the file is removed right after it runs.
  fs::remove(password_file);
  // Tests need no durability against power loss; they do need speed on a
  // busy machine.
  {
    std::ofstream conf(data_dir_ / "postgresql.conf", std::ios::app);
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << dir_.string() << "'\n"
         << "port = " << PORT << "\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
         << "shared_buffers = 32MB\nmax_connections = 100\n";
  }
  start();
}

PostgresServer::~PostgresServer() {
  if (running_) {
    std::string ignored;
    // Immediate mode ends the server without waiting for clients; the result is ignored, as a
    // destructor must not throw.
    run({(PG_BIN / "pg_ctl").string(), "-D", data_dir_.string(), "-m", "immediate", "-w", "stop"}, &ignored);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void PostgresServer::start() {
  // -w with -t 60 makes pg_ctl wait up to 60 s until the server accepts connections, so the server
  // can be used as soon as this returns.
  run_or_throw({(PG_BIN / "pg_ctl").string(), "-D", data_dir_.string(), "-l", (dir_ / "server.log").string(), "-w",
                "-t", "60", "start"});
  // running_ changes only after pg_ctl has succeeded; the destructor stops the server only while
  // it is true.
  running_ = true;
}

void PostgresServer::stop() {
  run_or_throw({(PG_BIN / "pg_ctl").string(), "-D", data_dir_.string(), "-m", "fast", "-w", "-t", "60", "stop"});
  running_ = false;
}

std::string PostgresServer::conninfo(std::string_view database) const {
  return "host=" + dir_.string() + " port=" + PORT + " user=" + user_ + " password=" + password_ +
         " dbname=" + std::string(database);
}

std::string PostgresServer::uri(std::string_view database) const {
  return "postgresql://" + user_ + ":" + password_ + "@" + percent_encode(dir_.string()) + ":" + PORT + "/" +
         std::string(database);
}

std::string PostgresServer::psql(std::string_view database, std::string_view sql) const {
  std::string output;
  // The password goes in through PGPASSWORD; -A and -t print bare values, one row per line, so
  // "SELECT 3" returns "3\n".
  const int status = run({(PG_BIN / "psql").string(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                          dir_.string(), "-p", PORT, "-U", user_, "-d", std::string(database), "-c", std::string(sql)},
                         &output, {"PGPASSWORD=" + password_});
  if (status != 0) throw std::runtime_error("psql failed: " + output);
  return output;
}

std::string PostgresServer::create_database() {
  // Names count up from test_1 for each object, so they do not repeat within one server and need
  // no quoting in the SQL.
  const std::string name = "test_" + std::to_string(++next_database_);
  psql("postgres", "CREATE DATABASE " + name);
  return name;
}

std::string PostgresServer::log_text() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvella::testing
