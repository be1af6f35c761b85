#pragma once
// Helpers of the hostile-upload tests: running ffmpeg to build fixtures,
// looking at the server's children and its temporary directory, and
// sending a request whose client walks away.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

extern char** environ;

namespace orvella::testing {

// Runs ffmpeg (from the search path) with these arguments; throws when it fails.
inline void run_ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, raw.data(), environ) != 0)
    throw std::runtime_error("cannot start ffmpeg");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ffmpeg failed");
}

// `seconds` of digital silence at 16 kHz mono encoded as FLAC (tiny on disk).
inline std::filesystem::path silent_flac(const std::filesystem::path& dir, std::string_view name, int seconds) {
  const auto path = dir / name;
  run_ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", std::to_string(seconds), "-c:a", "flac",
              path.string()});
  return path;
}

// Process ids of the live children of `parent` (read from /proc).
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != "Z") children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// Bytes held by the files in `dir` (recursively), apart from ONNX Runtime's own.
inline std::uintmax_t bytes_in(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& name : request_files_in(dir)) {
    const auto size = std::filesystem::file_size(dir / name, ec);
    if (!ec) total += size;
  }
  return total;
}

// A value of /proc/<pid>/status in kB (VmRSS, VmHWM, ...).
inline std::uint64_t status_kb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// How a request body is delimited: by its announced length, or in chunks
// (as the official OpenAI clients send uploads).
enum class Framing { ContentLength, Chunked };

// The body in chunks of at most 64 KiB, then the last (empty) chunk.
inline std::string chunked(std::string_view body) {
  std::string out;
  constexpr std::size_t CHUNK = 64 * 1024;
  for (std::size_t at = 0; at < body.size(); at += CHUNK) {
    const auto piece = body.substr(at, CHUNK);
    std::ostringstream size;
    size << std::hex << piece.size();
    out += size.str() + "\r\n";
    out.append(piece);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A connection on which a whole request is sent and then abandoned: the
// socket is closed when this object goes away (or on close()), without
// reading the answer.
class AbandonedRequest {
 public:
  AbandonedRequest(std::uint16_t port, std::string_view target, const MultipartBody& form,
                   Framing framing = Framing::ContentLength) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
    std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                          form.content_type() + "\r\n";
    if (framing == Framing::Chunked)
      request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(form.body);
    else
      request += "Content-Length: " + std::to_string(form.body.size()) + "\r\n\r\n" + form.body;
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  ~AbandonedRequest() { close(); }
  AbandonedRequest(const AbandonedRequest&) = delete;
  AbandonedRequest& operator=(const AbandonedRequest&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace orvella::testing
