// What both engines do the same way: how a failed preparation reads as
// their error, how a stopped request ends (a Canceled error that reads as the
// I/O error it always read as), turns given up on a stop, and the one rule
// for exceptions.
#include "src/engines/engine_steps.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/engines/diarizer/engine.h"
#include "src/engines/transcriber/engine.h"
#include "tests/service/audio_test_support.h"

namespace orvella {
namespace {

using Kind = EngineError::Kind;

// Every cause is checked for both engines, so the mapping depends on the failure alone and only
// the engine field differs.
TEST(PreparationError, EachCauseReadsAsTheEnginesError) {
  const struct {
    const char* name;
    audio::PrepareError failure;
    // temp_space_full(true, ...) reads as Overloaded with a try-again-later message, while false
    // reads as an audio load error naming the byte limit.
    Kind kind;
    std::string text;
    // over_limit is set only for audio over the duration limit, and server_fault only for a
    // missing FFmpeg. An undecodable upload or a missing audio stream is the client's fault.
    bool over_limit;
    bool server_fault;
  } cases[] = {
      {"no FFmpeg", {audio::FFmpegError::not_found()}, Kind::FFmpegError,
       "FFmpeg error: FFMPEG directory not found - audio conversion unavailable", false, true},
      {"undecodable upload", {audio::FFmpegError::execution_failed("input: Invalid data found")}, Kind::FFmpegError,
       "FFmpeg error: FFMPEG execution failed: input: Invalid data found", false, false},
      {"no audio stream", {audio::FFmpegError::no_audio_stream()}, Kind::FFmpegError,
       "FFmpeg error: No audio stream found in file", false, false},
      {"too long", audio::PrepareError::too_long(60.5), Kind::AudioLoadError,
       "Failed to load audio: audio is longer than the limit of 60.5 seconds (--max-audio-seconds)", true, false},
      {"temporary disk held by others", audio::PrepareError::temp_space_full(true, 1000), Kind::Overloaded,
       "Server busy: temporary disk space for converted audio is in use by other requests (--max-temp-bytes 1000); "
       "try again later",
       false, false},
      {"temporary disk too small", audio::PrepareError::temp_space_full(false, 1000), Kind::AudioLoadError,
       "Failed to load audio: the converted audio needs more temporary disk space than the limit of 1000 bytes "
       "(--max-temp-bytes)",
       false, false},
      {"intermediate file", audio::PrepareError::temp_file_failed(std::make_error_code(std::errc::read_only_file_system)),
       Kind::IoError, "IO error: " + std::make_error_code(std::errc::read_only_file_system).message(), false, false},
  };
  for (const auto& c : cases) {
    for (const Engine engine : {Engine::Transcriber, Engine::Diarizer}) {
      const auto error = preparation_error(engine, c.failure);
      EXPECT_EQ(error.engine, engine) << c.name;
      EXPECT_EQ(error.kind, c.kind) << c.name;
      EXPECT_EQ(error.to_string(), c.text) << c.name;
      EXPECT_EQ(error.over_limit, c.over_limit) << c.name;
      EXPECT_EQ(error.server_fault, c.server_fault) << c.name;
    }
  }
}

// A canceled call keeps the text of an I/O error, and only debug_string shows the Canceled kind.
TEST(Canceled, ReadsAsTheIoErrorItWasReportedAs) {
  for (const Engine engine : {Engine::Transcriber, Engine::Diarizer}) {
    const auto canceled = EngineError::canceled(engine);
    EXPECT_EQ(canceled.kind, Kind::Canceled);
    EXPECT_EQ(canceled.to_string(), "IO error: Operation canceled");
    EXPECT_EQ(canceled.debug_string(), "Canceled(\"Operation canceled\")");
    EXPECT_FALSE(canceled.over_limit);
    EXPECT_FALSE(canceled.server_fault);
  }
}

TEST(TakeTurn, GivesBackTheHeldTurnFirstAndGivesUpOnStop) {
  TurnQueue turns;
  std::optional<TurnQueue::Turn> mine;
  // An empty stop token never stops the wait. With no turn held, the first take succeeds at once
  // and stores the turn in mine.
  ASSERT_TRUE(take_turn(Engine::Diarizer, turns, mine, {}));
  ASSERT_TRUE(mine);

  // Someone else queues; taking again hands the model to them first.
  std::mutex mutex;
  std::vector<std::string> served;
  // theirs is held until this lambda returns, so "other" is recorded while the model is still
  // theirs and mine has to wait.
  std::thread other([&] {
    auto theirs = turns.take();
    std::lock_guard lock(mutex);
    served.push_back("other");
  });
  while (turns.waiting() == 0) std::this_thread::yield();
  // Because mine already holds a turn, take_turn gives it up before queueing, which lets the
  // waiting thread go first.
  ASSERT_TRUE(take_turn(Engine::Diarizer, turns, mine, {}));
  {
    std::lock_guard lock(mutex);
    served.push_back("mine");
  }
  other.join();
  EXPECT_TRUE(mine);
  EXPECT_EQ(served, (std::vector<std::string>{"other", "mine"}));

  // Stopped while another holds the model: Canceled, and nothing held.
  std::optional<TurnQueue::Turn> waiting;
  std::stop_source stop;
  std::thread stopper([&] {
    while (turns.waiting() == 0) std::this_thread::yield();
    stop.request_stop();
  });
  // mine still holds the model, so this call blocks. The stopper waits until the call is queued
  // before requesting the stop.
  auto taken = take_turn(Engine::Transcriber, turns, waiting, stop.get_token());
  stopper.join();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, Kind::Canceled);
  EXPECT_EQ(taken.error().engine, Engine::Transcriber);
  // A canceled wait leaves the slot empty, so no turn stays held after the request ends.
  EXPECT_FALSE(waiting);
}

TEST(WithoutExceptions, AnExceptionIsTheEnginesProcessingErrorAfterTheDrop) {
  int drops = 0;
  const auto drop = [&drops] { ++drops; };
  using Outcome = Result<int, EngineError>;

  // A returned value passes through unchanged, and drop is not called.
  auto value = without_exceptions(Engine::Transcriber, [] { return Outcome(7); }, drop);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(drops, 0);

  auto thrown = without_exceptions(
      Engine::Transcriber, []() -> Outcome { throw std::runtime_error("out of room"); }, drop);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, Kind::ProcessingError);
  EXPECT_EQ(thrown.error().to_string(), "Transcription failed: out of room");
  EXPECT_EQ(drops, 1);

  // Anything else thrown, here an int, reads as "unknown exception" and still runs drop.
  auto odd = without_exceptions(Engine::Diarizer, []() -> Outcome { throw 42; }, drop);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "Diarization failed: unknown exception");
  EXPECT_EQ(drops, 2);
}

// Both engines, stopped while FFmpeg converts their upload: the child is
// killed, nothing is left on disk, and the call ends Canceled.
class EngineStop : public ::testing::Test {
 protected:
  // The scripted ffprobe reports 44100 Hz stereo, so preparation has to convert. The scripted
  // ffmpeg finds its last argument, the output path, writes a partial file there and sleeps 30 s,
  // so it is still running when the stop comes.
  void SetUp() override {
    testing::write_file(input_, testing::wav16({1, 2, 3}));
    tools_.ffprobe(testing::probe_json("44100", 2));
    tools_.script("ffmpeg", "for last; do :; done\necho partial > \"$last\"\nexec sleep 30");
  }

  // Runs `call` with a stop requested 300 ms in.
  template <class Call>
  auto stopped_during(Call call) {
    std::stop_source stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto outcome = call(stop.get_token());
    stopper.join();
    // Far below the 30 s sleep, so the child must have been killed rather than waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(tools_.calls("ffmpeg").size(), 1u);
    // The partial output the script wrote has to be removed on cancel.
    EXPECT_TRUE(tmp_.entries().empty());
    return outcome;
  }

  testing::StandInTools tools_;
  testing::ScratchDir work_;
  testing::ScratchDir tmp_;
  // Declared after tmp_ because members are built in declaration order and this one takes tmp_'s
  // path; the engines' temporary files then land in tmp_.
  testing::TmpdirOverride tmpdir_{tmp_.path()};
  // Declared after work_ for the same reason, since it builds on work_'s path.
  std::filesystem::path input_ = work_ / "upload.wav";
};

TEST_F(EngineStop, TranscriptionEndsCanceled) {
  transcriber::TranscriberEngine engine(ORVELLA_TEST_MODELS, tools_.dir(), asr::ExecutionProvider::Cpu);
  auto result = stopped_during([&](std::stop_token stop) { return engine.transcribe(input_, false, false, stop); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Canceled);
  EXPECT_EQ(result.error().to_string(), "IO error: Operation canceled");
  // A call canceled during conversion leaves no model loaded.
  EXPECT_FALSE(engine.model_loaded());
}

TEST_F(EngineStop, DiarizationEndsCanceled) {
  diarizer::DiarizerEngine engine(ORVELLA_TEST_MODELS, tools_.dir(), diarization::DiarizationProvider::Cpu);
  auto result = stopped_during([&](std::stop_token stop) { return engine.diarize(input_.string(), false, stop); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Canceled);
  EXPECT_EQ(result.error().to_string(), "IO error: Operation canceled");
  // The diarizer behaves the same, though it takes the input path as a string.
  EXPECT_FALSE(engine.model_loaded());
}

}  // namespace
}  // namespace orvella
