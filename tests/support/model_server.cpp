/*
 * Starts the real server as a child with arguments and environment built from a Setup, gives it a
 * scratch TMPDIR of its own, and inspects that directory and the captured output afterwards.
 * Members are constructed in the order tmp_, own_data_, data_dir_, process_, so the scratch paths
 * exist before options() builds the command line.
 */
#include "tests/support/model_server.h"

#include <algorithm>
#include <thread>

namespace orvella::testing {

ModelServer::ModelServer(Setup setup)
    : data_dir_(chosen_data_dir(setup, own_data_)), process_(options(setup, tmp_, data_dir_)) {}

std::filesystem::path ModelServer::chosen_data_dir(const Setup& setup, const ScratchDir& own) {
  if (!setup.data_dir) return {};
  // An unset data_dir passes no --data-dir; an empty one becomes "data" inside this server's own
  // scratch directory; any other path is used as given.
  return setup.data_dir->empty() ? own.path() / "data" : *setup.data_dir;
}

ServerOptions ModelServer::options(const Setup& setup, const ScratchDir& tmp, const std::filesystem::path& data_dir) {
  ServerOptions o;
  o.args = {"--host", "127.0.0.1", "-d", setup.model_dir.string()};
  if (setup.with_ffmpeg) o.args.insert(o.args.end(), {"--ffmpeg", SYSTEM_FFMPEG});
  if (!data_dir.empty()) o.args.insert(o.args.end(), {"--data-dir", data_dir.string()});
  o.args.insert(o.args.end(), setup.extra_args.begin(), setup.extra_args.end());
  o.env = setup.env;
  o.port = setup.port;
  // Without --ffmpeg the server looks on PATH: one holding only the server's
  // own empty temporary directory has no FFmpeg. Put first, so that a PATH
  // of the setup's own wins. A --ffmpeg of the setup's own is used instead
  // of PATH, which then stays as it is for the programs FFmpeg may be
  // wrapped in.
  const bool names_ffmpeg =
      std::find(setup.extra_args.begin(), setup.extra_args.end(), "--ffmpeg") != setup.extra_args.end();
  if (!setup.with_ffmpeg && !names_ffmpeg) o.env.insert(o.env.begin(), {"PATH", tmp.path().string()});
  o.env.emplace_back("TMPDIR", tmp.path().string());
  if (!setup.log_filter.empty()) o.env.emplace_back("ORVELLA_LOG", setup.log_filter);
  return o;
}

std::filesystem::path ModelServer::temp_dir() const {
  // The trailing '-' is part of the prefix, so the directory of pid 123 does not match a search
  // for pid 12.
  const std::string own = "orvella-" + std::to_string(process_.pid()) + "-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path(), ec))
    if (entry.path().filename().string().starts_with(own)) return entry.path();
  return tmp_.path();
}

std::vector<std::string> ModelServer::leftovers() const {
  const auto own = temp_dir();
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_.path(), ec)) {
    // The walk also descends into the server's own directory, so files left inside it are still
    // listed; only the directory and its lock are not.
    if (entry.path() == own || entry.path() == own / ".lock") continue;
    names.push_back(entry.path().lexically_relative(tmp_.path()).string());
  }
  // Sorted, so tests can compare against a fixed vector whatever the directory order.
  std::sort(names.begin(), names.end());
  return names;
}

HttpReply ModelServer::post(std::string_view target, const std::vector<FormPart>& parts) {
  auto form = multipart_body(parts);
  return HttpClient(process_.port()).post(target, form.body, form.content_type());
}

bool ModelServer::wait_for_log_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls the whole log every 10 ms; a server that has exited ends the wait early instead of
  // running out the timeout.
  while (count_of(log(), needle) < count) {
    if (std::chrono::steady_clock::now() > deadline || !process_.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  // Resuming after the whole needle keeps matches from overlapping: "aaaa" holds "aa" twice, not
  // three times.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace orvella::testing
