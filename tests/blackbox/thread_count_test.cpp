// The transcription and diarization models' thread counts follow the
// processors the server may run on (its affinity mask, here set with
// taskset), unless --threads or THREADS sets them; the start-up log says
// which and why, and the transcription model is loaded with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/blackbox/transcribe_support.h"

namespace orvella::testing {
namespace {

TEST(ThreadCount, FollowsTheAffinityMaskUnlessSet) {
  struct Case {
    const char* name;
    std::vector<std::string> taskset;  // before the binary; empty: started directly
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
  };
  const Case cases[] = {
      {"one processor", {"-c", "0"}, {}, {}, "Transcription model threads: 1 (1 processor in the affinity mask)"},
      {"--threads wins over the mask", {"-c", "0"}, {"--threads", "3"}, {}, "Transcription model threads: 3 (set by --threads)"},
      {"THREADS", {}, {}, {{"THREADS", "2"}}, "Transcription model threads: 2 (set by --threads)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.args = {"--host", "127.0.0.1", "-d", ORVELLA_TEST_MODELS, "--ltm"};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.env = c.env;
    if (!c.taskset.empty()) {
      std::vector<std::string> wrapped = c.taskset;
      wrapped.push_back(ORVELLA_BINARY);
      wrapped.insert(wrapped.end(), options.args.begin(), options.args.end());
      options.args = wrapped;
      options.binary = "/usr/bin/taskset";
    }
    ServerProcess server(options);
    ASSERT_TRUE(server.wait_until_ready()) << server.stderr_text() << server.stdout_text();
    const auto log = server.stdout_text();
    EXPECT_TRUE(contains(log_messages(log, "orvella"), c.line)) << log;
    const std::string diarization = "Diarization" + c.line.substr(std::string("Transcription").size());
    EXPECT_TRUE(contains(log_messages(log, "orvella"), diarization)) << log;
    const std::string threads = c.line.substr(std::string("Transcription model threads: ").size(), 1);
    EXPECT_TRUE(contains(log_messages(log, "orvella::transcriber::engine"),
                         "Pre-loading transcription model (threads=" + threads + ", provider=Cpu)"))
        << log;
  }
}

}  // namespace
}  // namespace orvella::testing
