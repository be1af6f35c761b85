#pragma once
// Shared pieces of the POST /transcribe black-box tests: the shared server
// fixture with the engine's debug lines, and helpers to read its log and its
// answers.

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/request_id_field.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/multipart.h"
#include "tests/support/model_server.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/server_process.h"

namespace orvella::testing {

// The three timing figures vary from run to run; everything else is exact.
inline std::string mask_timings(const std::string& json) {
  static const std::regex timing(R"re("(load_time|transcription_time|total_time)":[^,}]+)re");
  return std::regex_replace(json, timing, R"("$1":T)");
}

// The message of each log line of `target` (the text after "<target>: ",
// without the request id field).
inline std::vector<std::string> log_messages(const std::string& log, std::string_view target) {
  std::vector<std::string> messages;
  std::istringstream lines(log);
  const std::string marker = " " + std::string(target) + ": ";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(marker);
    if (at != std::string::npos) messages.emplace_back(strip_request_id(std::string_view(line).substr(at + marker.size())));
  }
  return messages;
}

inline bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The recognizer's thread count as the server computes it: processors
// available to this process (the server inherits the affinity), at most 12.
inline std::size_t expected_model_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) return 8;
  return std::min<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&set)), 12);
}

// Names of every file in a server's temporary directory, relative to it.
inline std::vector<std::string> request_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path() == dir / ".lock") continue;  // the server's own, held while it lives
    names.push_back(entry.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct TranscribeServerOptions {
  bool with_ffmpeg = true;
  std::filesystem::path model_dir = ORVELLA_TEST_MODELS;
  std::vector<std::string> extra_args{};
  // Debug lines of the engine (chunks, prepared paths) and of the request
  // layer (one "started"/"finished" pair per request). The exchanges below
  // wait for the "finished" line, so a filter of its own must keep
  // orvella::server at debug.
  std::string log_filter = "info,orvella::transcriber::engine=debug,orvella::server=debug";
};

// The shared server fixture with the engine's and the request layer's debug
// lines on, and POST /transcribe as an exchange.
class TranscribeServer : public ModelServer {
 public:
  explicit TranscribeServer(TranscribeServerOptions options = {})
      : ModelServer({.model_dir = options.model_dir,
                     .with_ffmpeg = options.with_ffmpeg,
                     .extra_args = options.extra_args,
                     .log_filter = options.log_filter}) {}

  // POST /transcribe with these parts; returns the answer and the log lines
  // written while it was handled.
  struct Exchange {
    HttpReply reply;
    std::string log;
  };
  Exchange transcribe(const std::vector<FormPart>& parts) {
    return post_form(multipart_body(parts));
  }
  Exchange post_form(const MultipartBody& form) {
    return post_raw(form.body, form.content_type());
  }
  Exchange post_raw(std::string body, std::string_view content_type) {
    return exchange("/transcribe", std::move(body), content_type);
  }
  // The same with any other upload endpoint.
  Exchange exchange(std::string_view target, std::string body, std::string_view content_type) {
    const auto before = log().size();
    const auto finished_before = count_of(log(), "finished processing request");
    HttpClient client(port());
    Exchange exchange{client.post(target, std::move(body), content_type), {}};
    wait_for_log_count("finished processing request", finished_before + 1);
    exchange.log = log().substr(before);
    return exchange;
  }
};

// One second of silence with encoder frames 4..9 of the generated recognizer
// loud: "Hello" "world" "." twice, at 0.32, 0.40, ... 0.72 s. 32044 bytes.
inline WavSpec two_sentences() { return {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 6)}}; }

// The answer for two_sentences(), with mask_timings applied.
inline std::string two_sentences_answer(bool word_timestamps) {
  const std::string runtime =
      R"("language":"auto","language_probability":1.0,"duration":0.73,"runtime":{"transcription":{"load_time":T,)"
      R"("transcription_time":T,"total_time":T,"model":"nvidia/parakeet-tdt-0.6b-v3-onnx","chunks":1}}})";
  if (!word_timestamps) {
    return R"({"full_text":"Hello world. Hello world.","segments":[)"
           R"({"text":"Hello world.","start":0.32,"end":0.56,"words":[{"word":"Hello world.","start":0.32,"end":0.56}]},)"
           R"({"text":"Hello world.","start":0.56,"end":0.73,"words":[{"word":"Hello world.","start":0.56,"end":0.73}]}],)" +
           runtime;
  }
  return R"({"full_text":"Hello world. Hello world.","segments":[)"
         R"({"text":"Hello world.","start":0.32,"end":0.56,"words":[{"word":"Hello","start":0.32,"end":0.4},)"
         R"({"word":"world","start":0.4,"end":0.48},{"word":".","start":0.48,"end":0.56}]},)"
         R"({"text":"Hello world.","start":0.56,"end":0.73,"words":[{"word":"Hello","start":0.56,"end":0.64},)"
         R"({"word":"world","start":0.64,"end":0.72},{"word":".","start":0.72,"end":0.73}]}],)" +
         runtime;
}

// A word or segment of an answer: its text and times, compared as a whole.
struct Timed {
  std::string text;
  double start;
  double end;
  bool operator==(const Timed&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Timed& t) {
  return out << '"' << t.text << "\" " << t.start << "-" << t.end;
}

// The file part of a form.
inline FormPart file_part(std::string filename, std::string content) {
  return {.name = "file", .filename = std::move(filename), .content = std::move(content)};
}

}  // namespace orvella::testing
