// Where the server takes FFmpeg from, as the start log tells it, and what a
// job submission meets when FFmpeg is missing or cannot read the upload: a
// refusal at once instead of a job accepted only to fail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"
#include "tests/blackbox/transcribe_support.h"
#include "tests/support/audio_fixtures.h"
#include "tests/support/model_server.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using Json = nlohmann::json;

std::string clip_bytes(AudioFixtures& audio) {
  return read_bytes(audio.wav("clip.wav", {.seconds = 1.0, .sample_bursts = {loud_encoder_frames(4, 3)}}));
}

// The start log for each way of pointing at FFmpeg (or not), and whether the
// server then transcribes.
TEST(FFmpegLookup, StartLogNamesWhatIsUsedOrWhatWasLookedFor) {
  ScratchDir empty;
  const std::string wrong = (empty.path() / "bin" / "ffmpeg").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string line;
    unsigned transcribe_status;
  };
  const Case cases[] = {
      {"found on PATH", {}, {{"PATH", empty.path().string() + ":/usr/bin:/bin"}},
       "FFMPEG available at: /usr/bin/ffmpeg (ffprobe: /usr/bin/ffprobe, found on PATH)", 200},
      {"--ffmpeg wins over PATH", {"--ffmpeg", "/usr/bin"}, {{"PATH", "/usr/bin"}},
       "FFMPEG available at: /usr/bin/ffmpeg (ffprobe: /usr/bin/ffprobe, from --ffmpeg)", 200},
      {"a wrong --ffmpeg is named, and PATH not used instead", {"--ffmpeg", wrong}, {{"PATH", "/usr/bin:/bin"}},
       "FFMPEG not found - audio conversion will be unavailable; looked for --ffmpeg " + wrong +
           ": no such file or directory",
       400},
      {"nothing on PATH", {}, {{"PATH", empty.path().string()}},
       "FFMPEG not found - audio conversion will be unavailable; looked for ffmpeg and ffprobe side by side in a "
       "directory of PATH (" + empty.path().string() + ")",
       400},
  };
  AudioFixtures audio;
  const auto clip = clip_bytes(audio);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server({.with_ffmpeg = false, .extra_args = c.args, .env = c.env});
    ASSERT_TRUE(server.ready()) << server.errors();
    EXPECT_NE(server.log().find(c.line), std::string::npos) << server.log();
    EXPECT_EQ(server.post("/transcribe", {file_part("clip.wav", clip)}).status, c.transcribe_status);
  }
}

TEST(FFmpegLookup, JobsAreRefusedAtOnceWithoutFFmpeg) {
  AudioFixtures audio;
  ModelServer server({.with_ffmpeg = false, .data_dir = std::filesystem::path()});
  ASSERT_TRUE(server.ready()) << server.errors();
  const auto reply = server.post("/v1/jobs", {file_part("clip.wav", clip_bytes(audio)), form_field("task", "transcribe")});
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(Json::parse(reply.body),
            Json::parse(R"({"error":{"message":"FFmpeg error: FFMPEG directory not found - audio conversion )"
                        R"(unavailable","type":"server_error","param":null,"code":"ffmpeg_unavailable"}})"));
  // Refused before the upload was read: the connection is not kept for it.
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_EQ(Json::parse(server.get("/v1/jobs").body)["data"], Json::array());
}

// A file FFmpeg cannot read gets what the transcription API answers for it,
// before any job exists; audio in any container is still accepted.
TEST(FFmpegLookup, JobUploadsThatAreNotAudioAreRefusedAtSubmission) {
  AudioFixtures audio;
  JobsServer server;
  ASSERT_TRUE(server.ready()) << server.errors();
  const std::string notes = "just some words\n";
  for (const char* task : {"transcribe", "diarize", "inference"}) {
    SCOPED_TRACE(task);
    const auto job = server.post("/v1/jobs", {file_part("notes.txt", notes), form_field("task", task)});
    const auto sync = server.post("/v1/audio/transcriptions", {file_part("notes.txt", notes)});
    EXPECT_EQ(job.status, 400u) << job.body;
    EXPECT_EQ(job.body, sync.body);
    EXPECT_EQ(Json::parse(job.body)["error"]["code"], "ffmpeg_error") << job.body;
  }
  EXPECT_EQ(server.stored_jobs(), std::vector<std::string>{});
  const auto mp3 = read_bytes(audio.convert(audio.wav("talk.wav", {.seconds = 1.0}), "talk.mp3"));
  const auto id = server.submit({file_part("talk.mp3", mp3), form_field("task", "transcribe")});
  EXPECT_EQ(server.wait_until_finished(id)["status"], "succeeded");
}

}  // namespace
}  // namespace orvella::testing
