// Nothing about a request stays behind on the machine: the server's temporary
// directory is empty after start-up, model loads and requests on both
// engines, even when the user's environment asks ONNX Runtime for telemetry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/diarize_audio.h"
#include "tests/support/model_server.h"

namespace orvella::testing {
namespace {

TEST(Privacy, TemporaryDirectoryStaysEmptyThroughStartAndBothEngines) {
  ModelServer server(ModelServer::Setup{.env = {{"ORT_DISABLE_TELEMETRY", "0"}}});
  ASSERT_TRUE(server.ready()) << server.errors();
  EXPECT_EQ(server.leftovers(), std::vector<std::string>{});

  Recording recording;
  recording.pause(0.5);
  recording.append(tone(16000, 8000, 40));
  recording.pause(0.5);
  const std::vector<FormPart> form = {{.name = "file", .filename = "tone.wav", .content = recording.wav()}};

  for (const char* endpoint : {"/transcribe", "/diarize"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(server.post(endpoint, form).status, 200u);
    EXPECT_EQ(server.leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace orvella::testing
