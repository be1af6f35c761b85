// What POST /transcribe keeps in memory from chunk to chunk, against the real
// binary with a recognizer whose encoder holds a large scratch tensor during
// each run (tests/data/asr/encoder_scratch.onnx: the input tiled 256 times,
// about 13 MB per second of audio) and otherwise answers like the generated
// one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/blackbox/transcribe_support.h"
#include "tests/blackbox/upload_hostile_support.h"

namespace orvella::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MB_IN_KB = 1024;

// A model directory like the generated one, with the scratch encoder.
void write_scratch_models(const fs::path& root) {
  const fs::path generated = fs::path(ORVELLA_TEST_MODELS) / "parakeet-tdt-0.6b-v3-onnx";
  const fs::path dir = root / "parakeet-tdt-0.6b-v3-onnx";
  fs::create_directories(dir);
  fs::copy_file(generated / "vocab.txt", dir / "vocab.txt");
  fs::copy_file(generated / "decoder_joint-model.onnx", dir / "decoder_joint-model.onnx");
  fs::copy_file(fs::path(ORVELLA_TEST_DATA) / "asr" / "encoder_scratch.onnx", dir / "encoder-model.onnx");
}

// Every chunk of a long recording has another length (the cuts move into
// pauses). What the recognizer needed for one chunk is given back when the
// chunk is done: the server holds no more after a chunked recording than
// before it, and its peak is one chunk's scratch (12 s: about 160 MB), not
// the chunks' together nor what earlier lengths left behind.
TEST(TranscribeMemory, ChunksOfALongRecordingLeaveNothingBehind) {
  ScratchDir models;
  write_scratch_models(models.path());
  TranscribeServer server({.model_dir = models.path(), .extra_args = {"--chunk-seconds", "12", "--ltm"}});
  ASSERT_TRUE(server.ready()) << server.process().stderr_text();
  const pid_t pid = server.process().pid();

  AudioFixtures audio;
  WavSpec recording{.seconds = 60.0};
  // A sentence every 6.08 s from 3.04 s on (encoder frames are 80 ms), so that
  // every chunk holds one: the generated networks read a chunk of digital
  // silence alone as sound throughout.
  constexpr std::size_t SENTENCES = 10;
  for (std::uint64_t k = 0; k < SENTENCES; ++k) recording.sample_bursts.push_back(loud_encoder_frames(38 + 76 * k, 3));
  const auto upload = read_bytes(audio.wav("minute.wav", recording));
  const auto clip = read_bytes(audio.wav("clip.wav", two_sentences()));

  // The answer of the generated networks, with the same cuts.
  std::string expected;
  {
    TranscribeServer plain({.extra_args = {"--chunk-seconds", "12"}});
    ASSERT_TRUE(plain.ready()) << plain.process().stderr_text();
    auto answer = plain.transcribe({file_part("minute.wav", upload)});
    ASSERT_EQ(answer.reply.status, 200) << answer.reply.body;
    expected = mask_timings(answer.reply.body);
  }
  ASSERT_NE(expected.find(R"({"full_text":"Hello world. Hello world Hello world.)"), std::string::npos) << expected;

  // The runtime's allocations of a first run, which stay for good.
  auto warm_up = server.transcribe({file_part("clip.wav", clip), form_field("persist_model", "true")});
  ASSERT_EQ(warm_up.reply.status, 200) << warm_up.reply.body;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto before_kb = status_kb(pid, "VmRSS");
    std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5";  // peak := current
    auto [reply, log] = server.transcribe({file_part("minute.wav", upload), form_field("persist_model", "true")});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(mask_timings(reply.body), expected) << "the generated encoder's answer";
    EXPECT_GE(count_of(log, "Created chunk "), 5u) << log;

    const auto peak_kb = status_kb(pid, "VmHWM");
    const auto after_kb = status_kb(pid, "VmRSS");
    EXPECT_GT(peak_kb, before_kb + 100 * MB_IN_KB) << "the scratch was not held: peak " << peak_kb << " kB";
    EXPECT_LT(peak_kb, before_kb + 260 * MB_IN_KB) << "before " << before_kb << " kB";
    EXPECT_LT(after_kb, before_kb + 40 * MB_IN_KB) << "before " << before_kb << " kB";
  }
}

}  // namespace
}  // namespace orvella::testing
