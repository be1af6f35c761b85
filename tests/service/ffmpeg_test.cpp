// FFmpeg probing and conversion against stand-in scripts that record their
// arguments.
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/audio/ffmpeg_test_seam.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/service/audio_test_support.h"

namespace orvella::audio {
namespace {

using namespace orvella::testing;
using Args = std::vector<std::string>;

constexpr std::string_view TARGET = "orvella::transcriber::engine";
// Log target passed to prepare_audio; the tests look for it inside the captured log lines.
const std::string WHITELIST =
    "wav,w64,mp3,flac,ogg,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,aiff,caf,au,asf,avi,mpegts,amr,amrnb,amrwb";

class StandInFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug filter lets the "already in correct format" debug line reach the captured standard
    // output.
    log::init(*log::Filter::parse("debug"), false);
    // Written fresh for every test, so a test that overwrites the input affects only itself.
    write_file(input_, wav16({1, 2, 3}));
  }

  StandInTools tools_;
  ScratchDir work_;
  ScratchDir tmp_;  // TMPDIR for intermediate files
  // Must stay declared after tmp_, since members initialize in declaration order and this reads
  // tmp_.path(); it points TMPDIR at tmp_ for the whole test.
  TmpdirOverride tmpdir_{tmp_.path()};
  // The space in the name checks that a path reaches the child as a single argument, as the
  // recorded calls show.
  std::filesystem::path input_ = work_ / "upload file.wav";
};

TEST_F(StandInFFmpeg, ProbeArgumentsAndResult) {
  // The sample rate is passed as a string, as ffprobe's JSON gives it; the third value is the
  // duration.
  tools_.ffprobe(probe_json("44100", 2, "12.5"));
  auto info = probe_audio(tools_.dir(), input_);
  ASSERT_TRUE(info) << to_string(info.error());
  EXPECT_EQ(*info, (AudioInfo{44100, 2, 12.5}));
  // The whitelist comes before the input path, so it limits which demuxers may open the file.
  EXPECT_EQ(tools_.calls("ffprobe"),
            (std::vector<Args>{{"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                "-format_whitelist", WHITELIST, input_.string()}}));
}

TEST_F(StandInFFmpeg, ConvertArguments) {
  tools_.ffmpeg_writing(wav16({}));
  const auto out = work_ / "out.wav";
  // mono_16k adds "-ar 16000 -ac 1" plus "-y" and "-loglevel error"; default options add nothing
  // after the fixed stream-stripping arguments, as the second expected call shows.
  ASSERT_TRUE(convert_audio(tools_.dir(), input_, out, ConvertOptions::mono_16k()));
  ASSERT_TRUE(convert_audio(tools_.dir(), input_, out, ConvertOptions{}));
  ConvertOptions every;
  every.sample_rate = 8000;
  every.channels = 2;
  every.overwrite = true;
  every.quiet = true;
  every.max_seconds = 3600.5;
  // The test seam sets the encoder, which lands as "-codec:a" and "-b:a" between the channel count
  // and the "-t" limit.
  const test_seam::EncoderChoice encoder{"pcm_s16le", "64k"};
  ASSERT_TRUE(test_seam::convert_audio_encoded(tools_.dir(), input_, out, every, encoder));
  const std::string in = input_.string(), o = out.string();
  // Every call starts with the whitelist, the input and "-map_metadata -1 -vn -sn -dn", which drop
  // global metadata and any video, subtitle and data streams; optional flags follow in a fixed
  // order with the output last.
  EXPECT_EQ(tools_.calls("ffmpeg"),
            (std::vector<Args>{
                {"-format_whitelist", WHITELIST, "-i", in, "-map_metadata", "-1", "-vn", "-sn", "-dn", "-ar", "16000",
                 "-ac", "1", "-y", "-loglevel", "error", o},
                {"-format_whitelist", WHITELIST, "-i", in, "-map_metadata", "-1", "-vn", "-sn", "-dn", o},
                {"-format_whitelist", WHITELIST, "-i", in, "-map_metadata", "-1", "-vn", "-sn", "-dn", "-ar", "8000",
                 "-ac", "2", "-codec:a", "pcm_s16le", "-b:a", "64k", "-t", "3600.5", "-y", "-loglevel", "error", o},
            }));
}

TEST_F(StandInFFmpeg, ExtractSegmentArgumentsAndNumberFormat) {
  tools_.ffmpeg_writing(wav16({}));
  const auto out = work_ / "chunk.wav";
  // A start of 0.0 and a length of 240.0 print as "0" and "240", with no trailing fraction.
  ASSERT_TRUE(extract_segment(tools_.dir(), input_, out, 0.0, 240.0, 16000, 1));
  ASSERT_TRUE(extract_segment(tools_.dir(), input_, out, 480.0, 12.5, 16000, 1));
  // With no rate or channel count, "-ar" and "-ac" are left out entirely.
  ASSERT_TRUE(extract_segment(tools_.dir(), input_, out, 240.0, 0.1, std::nullopt, std::nullopt));
  const std::string in = input_.string(), o = out.string();
  // "-ss" comes before "-i", so the seek applies to the input, while "-t" follows "-i" and bounds
  // how much is read.
  EXPECT_EQ(tools_.calls("ffmpeg"),
            (std::vector<Args>{
                {"-ss", "0", "-format_whitelist", WHITELIST, "-i", in, "-t", "240", "-map_metadata", "-1", "-vn", "-sn",
                 "-dn", "-ar", "16000", "-ac", "1", "-y", "-loglevel", "error", o},
                {"-ss", "480", "-format_whitelist", WHITELIST, "-i", in, "-t", "12.5", "-map_metadata", "-1", "-vn",
                 "-sn", "-dn", "-ar", "16000", "-ac", "1", "-y", "-loglevel", "error", o},
                {"-ss", "240", "-format_whitelist", WHITELIST, "-i", in, "-t", "0.1", "-map_metadata", "-1", "-vn",
                 "-sn", "-dn", "-y", "-loglevel", "error", o},
            }));
}

TEST(FormatSeconds, ShortestDecimalWithoutExponent) {
  // Each value must print as the shortest decimal that reads back as the same double, never in
  // exponent form: 1e-7 expands to seven places and 1e21 to twenty-two digits.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"}, {240.0, "240"}, {12.5, "12.5"}, {0.1, "0.1"}, {240.1, "240.1"}, {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"}, {123456.789, "123456.789"}, {1.0 / 3.0, "0.3333333333333333"},
  };
  // Streaming the value puts the failing case's input into the message.
  for (const auto& [value, text] : cases) EXPECT_EQ(format_seconds(value), text) << value;
}

TEST_F(StandInFFmpeg, SixteenKilohertzMonoIsProbedOnceAndUsedAsIs) {
  // At 16000 Hz and one channel, with a plain WAV input, no conversion is needed.
  tools_.ffprobe(probe_json("16000", 1));
  tools_.ffmpeg_writing(wav16({}));
  StdoutCapture out;
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
  const std::string logged = out.text();
  ASSERT_TRUE(prepared);
  // The prepared audio names the caller's own file, so it owns nothing and deletes nothing later.
  EXPECT_EQ(prepared->path(), input_);
  EXPECT_FALSE(prepared->is_converted());
  EXPECT_EQ(tools_.calls("ffprobe").size(), 1u);
  EXPECT_TRUE(tools_.calls("ffmpeg").empty());
  EXPECT_NE(logged.find("DEBUG orvella::transcriber::engine: Audio already in correct format: " + input_.string()),
            std::string::npos)
      << logged;
  EXPECT_TRUE(tmp_.entries().empty());
}

TEST_F(StandInFFmpeg, OtherFormatsAreConvertedIntoAnOwnedTemporaryFile) {
  tools_.ffprobe(probe_json("44100", 2));
  tools_.ffmpeg_writing(wav16({16384}));
  StdoutCapture out;
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
  const std::string logged = out.text();
  ASSERT_TRUE(prepared) << to_string(*prepared.error().ffmpeg());
  EXPECT_TRUE(prepared->is_converted());
  // The converted file is created in TMPDIR, and its name must follow the temp naming scheme with
  // a ".wav" suffix.
  EXPECT_EQ(prepared->path().parent_path(), tmp_.path());
  EXPECT_TRUE(is_temp_name(prepared->path().filename().string(), ".wav")) << prepared->path();
  // Matching sizes show the result is the file ffmpeg wrote, not the input.
  EXPECT_EQ(read_text(prepared->path()).size(), wav16({16384}).size());
  EXPECT_NE(logged.find(" INFO orvella::transcriber::engine: Converting audio to mono 16kHz: 2ch 44100Hz -> 1ch 16000Hz"),
            std::string::npos)
      << logged;
  EXPECT_EQ(tools_.calls("ffmpeg"),
            (std::vector<Args>{{"-format_whitelist", WHITELIST, "-i", input_.string(), "-map_metadata", "-1", "-vn",
                                "-sn", "-dn", "-ar", "16000", "-ac", "1", "-y", "-loglevel", "error",
                                prepared->path().string()}}));
  EXPECT_EQ(tmp_.entries().size(), 1u);
  // Assigning a failure destroys the previous prepared audio and, with it, the owned temporary
  // file, so TMPDIR is empty again.
  prepared = fail(PrepareError{FFmpegError::not_found()});  // drop the prepared audio
  EXPECT_TRUE(tmp_.entries().empty());
}

TEST_F(StandInFFmpeg, UnknownRateAndChannelsAreLoggedAsZero) {
  // A stream with no sample_rate or channels fields still counts as audio; the missing values are
  // logged as zero and force a conversion.
  tools_.ffprobe(R"({"streams": [{"codec_type": "audio"}]})");
  tools_.ffmpeg_writing(wav16({}));
  StdoutCapture out;
  // A different target shows that the log line uses the caller's target, not a fixed one.
  auto prepared = prepare_audio(tools_.dir(), input_, "orvella::diarizer::engine");
  const std::string logged = out.text();
  ASSERT_TRUE(prepared);
  EXPECT_NE(logged.find("orvella::diarizer::engine: Converting audio to mono 16kHz: 0ch 0Hz -> 1ch 16000Hz"),
            std::string::npos)
      << logged;
}

TEST_F(StandInFFmpeg, FailedConversionLeavesNothingBehind) {
  tools_.ffprobe(probe_json("48000", 1));
  // The loop leaves the last argument, the output path, in "last"; the script leaves a partial
  // file there and fails with a message on standard error.
  tools_.script("ffmpeg", "for last; do :; done\necho partial > \"$last\"\necho 'Invalid data \377' >&2\nexit 1");
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().ffmpeg());
  // The child's bytes come back escaped, on one line.
  EXPECT_EQ(to_string(*prepared.error().ffmpeg()), "FFMPEG execution failed: Invalid data \\xff");
  EXPECT_EQ(tools_.calls("ffmpeg").size(), 1u);
  // The partial output was removed after the failure.
  EXPECT_TRUE(tmp_.entries().empty());
}

TEST_F(StandInFFmpeg, ChildKilledBySignalIsAFailure) {
  tools_.ffprobe(probe_json("48000", 1));
  // The shell kills itself, so it ends by a signal and leaves no exit status.
  tools_.script("ffmpeg", "kill -KILL $$");
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().ffmpeg());
  EXPECT_EQ(prepared.error().ffmpeg()->kind, FFmpegError::Kind::ExecutionFailed);
  EXPECT_TRUE(tmp_.entries().empty());

  tools_.script("ffprobe", "kill -TERM $$");
  auto probed = probe_audio(tools_.dir(), input_);
  ASSERT_FALSE(probed);
  // A death by signal with nothing written to standard error gives an empty detail.
  EXPECT_EQ(to_string(probed.error()), "FFPROBE execution failed: ");
}

TEST_F(StandInFFmpeg, ChildWritingMegabytesToStandardError) {
  tools_.ffprobe(probe_json("48000", 1));
  // Five million bytes go to standard error before an empty output and a zero exit; the conversion
  // must still succeed and not stall on that much output.
  tools_.script("ffmpeg", "head -c 5000000 /dev/zero | tr '\\0' e >&2\nfor last; do :; done\n: > \"$last\"");
  auto converted = convert_audio(tools_.dir(), input_, work_ / "x.wav", ConvertOptions::mono_16k());
  ASSERT_TRUE(converted) << to_string(converted.error());
  // Megabytes of noise, then the reason on the last line: only a bounded line survives.
  tools_.script("ffmpeg", "head -c 5000000 /dev/zero | tr '\\0' e >&2\necho >&2\n"
                          "echo '[matroska,webm @ 0x55d0c4a2f8c0] Invalid PCM packet' >&2\nexit 1");
  auto failed = convert_audio(tools_.dir(), input_, work_ / "x.wav", ConvertOptions::mono_16k());
  ASSERT_FALSE(failed);
  // However long the error output, the kept detail fits CHILD_ERROR_LINE_BYTES and is the last
  // non-empty line, with the bracketed context cut down to the format names.
  EXPECT_LE(failed.error().detail.size(), CHILD_ERROR_LINE_BYTES);
  EXPECT_TRUE(failed.error().detail.ends_with("[matroska,webm] Invalid PCM packet")) << failed.error().detail;
}

TEST_F(StandInFFmpeg, ChildPastItsTimeLimitIsKilled) {
  tools_.ffprobe(probe_json("48000", 1, "120"));
  // exec replaces the shell, so the sleep itself is the child that has to be killed.
  tools_.script("ffmpeg", "exec sleep 30");
  ChildControl control;
  // A 300 ms base, with 100 ms added per minute of audio.
  control.timeout = ChildTimeout{std::chrono::milliseconds(300), std::chrono::milliseconds(100)};
  const auto started = std::chrono::steady_clock::now();
  // 300 ms, and nothing for the two minutes the probe claims: the child
  // decodes nothing.
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET, PrepareLimits{control, 0.0, control});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().ffmpeg());
  EXPECT_EQ(to_string(*prepared.error().ffmpeg()),
            "FFMPEG execution failed: stopped after 0.3 seconds, the limit for this file (--ffmpeg-timeout)");
  // The lower bound shows the limit was waited out; the upper bound, far below the 30 s sleep,
  // shows the child was killed rather than awaited.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(tmp_.entries().empty());

  tools_.script("ffprobe", "exec sleep 30");
  // The same control also bounds the probe, which gives the same message with FFPROBE in it.
  auto probed = probe_audio(tools_.dir(), input_, control);
  ASSERT_FALSE(probed);
  EXPECT_EQ(to_string(probed.error()),
            "FFPROBE execution failed: stopped after 0.3 seconds, the limit for this file (--ffmpeg-timeout)");
}

// A conversion's limit grows with the audio it writes: one that keeps pace
// runs past the base time, one that falls behind is stopped soon after it.
TEST_F(StandInFFmpeg, ConversionLimitFollowsTheAudioDecoded) {
  struct Case {
    const char* name;
    int bytes_per_write;  // every 50 ms, twenty times: a second in all
    bool stopped;
  };
  // 100 ms of limit per minute of audio: 1,920,000 bytes of 16 kHz mono.
  for (const auto& c : {Case{"keeps pace (60 s of audio a write)", 1'920'000, false},
                        Case{"falls behind (0.1 s of audio a write)", 3'200, true}}) {
    // Keeps pace: each 50 ms write adds 60 s of audio, so 100 ms of limit, and the limit outgrows
    // the elapsed time until the one-second script ends. Falls behind: 3,200 bytes is 0.1 s of
    // audio, about 0.17 ms of limit per write, so after about six writes the 300 ms base has
    // passed and the child is stopped.
    tools_.script("ffmpeg", "for last; do :; done\nfor i in $(seq 20); do head -c " +
                                std::to_string(c.bytes_per_write) + " /dev/zero >> \"$last\"; sleep 0.05; done");
    ChildControl control;
    control.timeout = ChildTimeout{std::chrono::milliseconds(300), std::chrono::milliseconds(100)};
    ConvertOptions options = ConvertOptions::mono_16k();
    options.expected_seconds = 3600.0;  // claimed, and beside the point
    const auto output = work_ / "paced.wav";
    // Removes the previous case's output, so the appended bytes start from zero.
    std::filesystem::remove(output);
    auto converted = convert_audio(tools_.dir(), input_, output, options, control);
    // Whether the child was stopped must match the case in both directions.
    EXPECT_EQ(!converted, c.stopped) << c.name;
    if (!converted) {
      const auto text = to_string(converted.error());
      // The message names the 0.3 s base; starts_with accepts whatever follows the figure.
      EXPECT_TRUE(text.starts_with("FFMPEG execution failed: stopped after 0.3")) << c.name << ": " << text;
    }
  }
}

TEST(ChildTimeout, ScalesWithTheAudio) {
  const ChildTimeout timeout{std::chrono::seconds(30), std::chrono::milliseconds(500)};
  // With no audio only the 30 s base remains; 500 ms is added per minute of audio.
  EXPECT_EQ(timeout.for_audio(0.0), std::chrono::milliseconds(30000));
  // 1280 s is 21.33 minutes; times 500 ms that is 10,666.7 ms, rounded to 10,667 and added to
  // 30,000.
  EXPECT_EQ(timeout.for_audio(1280.0), std::chrono::milliseconds(40667));
  // 43200 s is 720 minutes, which adds 360,000 ms.
  EXPECT_EQ(timeout.for_audio(43200.0), std::chrono::milliseconds(390000));
  // A negative duration adds nothing and never shortens the base.
  EXPECT_EQ(timeout.for_audio(-1.0), std::chrono::milliseconds(30000));
  // A default-constructed timeout means no limit at all, whatever the audio's length.
  EXPECT_EQ(ChildTimeout{}.for_audio(60.0), std::nullopt);
}

TEST_F(StandInFFmpeg, ConversionOutputIsHeldWithinTheTemporarySpace) {
  tools_.ffprobe(probe_json("48000", 1, "1"));
  // The probe says one second; the "conversion" writes 40 MB, slowly enough to be watched.
  tools_.script("ffmpeg", "for last; do :; done\nfor i in 1 2 3 4 5 6 7 8; do head -c 5000000 /dev/zero >> \"$last\"; "
                          "sleep 0.2; done");
  TempSpace space(30'000'000);
  auto other = space.reserve(15'000'000);
  PrepareLimits limits;
  limits.temp_space = &space;
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET, limits);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().temp_space_full());
  // busy is set because another reservation shares the bound, so the file might fit later.
  EXPECT_TRUE(prepared.error().temp_space_full()->busy);
  // Only the other holder's 15 MB remains; the failed conversion released all it had taken.
  EXPECT_EQ(space.in_use(), 15'000'000u);
  EXPECT_TRUE(tmp_.entries().empty());

  // Nothing else held: the same file is more than the whole bound.
  other.reservation.reset();
  // With the whole 30 MB free, the 40 MB output still overflows, and busy is false because no one
  // else holds space.
  prepared = prepare_audio(tools_.dir(), input_, TARGET, limits);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().temp_space_full());
  EXPECT_FALSE(prepared.error().temp_space_full()->busy);
  EXPECT_EQ(space.in_use(), 0u);

  // A probe that claims more than the room left is refused before anything runs.
  tools_.ffprobe(probe_json("48000", 1, "600"));
  // Keeps 15 MB held; 600 s of 16 kHz mono 16-bit output would be 19,200,000 bytes, more than the
  // 15,000,000 left.
  auto held = space.reserve(15'000'000);
  const auto calls = tools_.calls("ffmpeg").size();
  prepared = prepare_audio(tools_.dir(), input_, TARGET, limits);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().temp_space_full());
  EXPECT_TRUE(prepared.error().temp_space_full()->busy);
  // The call count is unchanged: the refusal came before ffmpeg started.
  EXPECT_EQ(tools_.calls("ffmpeg").size(), calls);
}

TEST_F(StandInFFmpeg, ConvertedAudioHoldsItsSpaceUntilItIsGone) {
  tools_.ffprobe(probe_json("48000", 1, "1"));
  // 32,000 data bytes of value 7 behind a plain fmt chunk.
  tools_.ffmpeg_writing(riff({fmt_plain({}), chunk("data", Bytes(32000, 7))}));
  TempSpace space(10'000'000);
  PrepareLimits limits;
  limits.temp_space = &space;
  {
    auto prepared = prepare_audio(tools_.dir(), input_, TARGET, limits);
    ASSERT_TRUE(prepared) << to_string(*prepared.error().ffmpeg());
    // While the prepared audio lives, the reservation equals the converted file's size on disk.
    EXPECT_EQ(space.in_use(), std::filesystem::file_size(prepared->path()));
  }
  // Leaving the scope destroys the prepared audio, which deletes the file and returns its space.
  EXPECT_EQ(space.in_use(), 0u);
}

TEST_F(StandInFFmpeg, ProbeErrors) {
  struct Case {
    const char* name;
    std::string script_body;
    std::string text;
  } cases[] = {
      {"unsuccessful exit", "echo 'no such format' >&2; exit 1", "FFPROBE execution failed: no such format"},
      {"not JSON", "echo garbage", "Failed to parse probe output: "},
      {"missing streams", "echo '{}'", "Failed to parse probe output: missing field `streams`"},
      {"numeric sample rate", "echo '{\"streams\": [{\"codec_type\": \"audio\", \"sample_rate\": 16000}]}'",
       "Failed to parse probe output: invalid type: integer `16000`, expected a string"},
      {"video only", "echo '{\"streams\": [{\"codec_type\": \"video\"}]}'", "No audio stream found in file"},
  };
  for (const auto& c : cases) {
    tools_.script("ffprobe", c.script_body);
    auto info = probe_audio(tools_.dir(), input_);
    ASSERT_FALSE(info) << c.name;
    // starts_with is used because parse messages may carry more detail after the shown text.
    EXPECT_TRUE(to_string(info.error()).starts_with(c.text)) << c.name << ": " << to_string(info.error());
  }
}

TEST_F(StandInFFmpeg, MissingOrUnusableExecutables) {
  // No tools directory at all.
  auto none = prepare_audio(std::nullopt, input_, TARGET);
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(*none.error().ffmpeg()), "FFMPEG directory not found - audio conversion unavailable");

  auto missing = prepare_audio(tools_.dir(), input_, TARGET);  // no scripts written yet
  ASSERT_FALSE(missing);
  // The directory exists but holds no scripts; the spawn failure comes back as an IO error with
  // the system's text.
  EXPECT_EQ(to_string(*missing.error().ffmpeg()), "IO error: No such file or directory");

  tools_.ffprobe(probe_json("16000", 1));
  ::chmod((tools_ / "ffprobe").c_str(), 0644);
  // With the execute bits removed (mode 0644), the spawn fails with permission denied, of kind
  // IoError.
  auto not_executable = probe_audio(tools_.dir(), input_);
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().kind, FFmpegError::Kind::IoError);
  EXPECT_EQ(to_string(not_executable.error()), "IO error: Permission denied");
}

TEST_F(StandInFFmpeg, IntermediateFileThatCannotBeCreated) {
  tools_.ffprobe(probe_json("8000", 1));
  tools_.ffmpeg_writing(wav16({}));
  // Points TMPDIR at a missing directory for the rest of this test.
  TmpdirOverride gone(work_ / "no such dir");
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().temp_file());
  EXPECT_EQ(*prepared.error().temp_file(), std::errc::no_such_file_or_directory);
  // The temp file is created before ffmpeg runs, so when it cannot be made no conversion starts.
  EXPECT_TRUE(tools_.calls("ffmpeg").empty());
}

// The probe may say 16 kHz mono; only the file's own header decides that it
// is read as it is.
TEST_F(StandInFFmpeg, SixteenKilohertzMonoThatIsNotPlainWavIsConverted) {
  tools_.ffprobe(probe_json("16000", 1));
  tools_.ffmpeg_writing(wav16({1, 2}));
  // Builds bytes from text, for inputs that are not a valid WAV.
  auto bytes_of = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  Bytes cut_short = wav16({1, 2, 3, 4});
  // Cuts the four-sample WAV to 48 bytes.
  cut_short.resize(48);
  const std::pair<const char*, Bytes> inputs[] = {
      {"mp3 bytes", bytes_of("ID3 not a WAV")},
      {"rf64 header", bytes_of("RF64\xff\xff\xff\xffWAVE")},
      {"cut-short data", cut_short},
  };
  for (const auto& [name, bytes] : inputs) {
    write_file(input_, bytes);
    auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
    ASSERT_TRUE(prepared) << name;
    EXPECT_TRUE(prepared->is_converted()) << name;
    // The two samples come from the converted output, not from the input.
    EXPECT_EQ(prepared->samples(), 2u) << name;
  }
  EXPECT_EQ(tools_.calls("ffmpeg").size(), 3u);
}

TEST_F(StandInFFmpeg, SampleCountComesFromTheFileNotTheProbe) {
  // The probe claims an enormous duration, which is ignored for a plain WAV.
  tools_.ffprobe(probe_json("16000", 1, "9000000000000"));
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->is_converted());
  // The three samples written in SetUp, at 16 kHz.
  EXPECT_EQ(prepared->samples(), 3u);
  EXPECT_DOUBLE_EQ(prepared->duration_seconds(), 3.0 / 16000);
}

TEST_F(StandInFFmpeg, DurationLimit) {
  struct Case {
    const char* name;
    std::string probe_rate;
    double limit;
    bool refused;
  } cases[] = {
      {"plain wav within", "16000", 3.0 / 16000, false},
      {"plain wav over", "16000", 2.0 / 16000, true},
      {"converted within", "44100", 2.0 / 16000, false},
      {"converted over", "44100", 1.0 / 16000, true},
      {"no limit", "44100", 0.0, false},
  };
  // Every conversion yields two samples, while the input holds three.
  tools_.ffmpeg_writing(wav16({1, 2}));
  for (const auto& c : cases) {
    tools_.ffprobe(probe_json(c.probe_rate, 1));
    PrepareLimits limits;
    // Plain WAV: three samples against 3/16000 s passes, since being equal is allowed, and against
    // 2/16000 s is refused. Converted: two samples against 2/16000 s passes, and against 1/16000 s
    // is refused. A limit of zero disables the check.
    limits.max_audio_seconds = c.limit;
    auto prepared = prepare_audio(tools_.dir(), input_, TARGET, limits);
    EXPECT_EQ(!prepared, c.refused) << c.name;
    if (!prepared) {
      ASSERT_TRUE(prepared.error().audio_too_long()) << c.name;
      // The error reports the limit that was applied.
      EXPECT_EQ(prepared.error().audio_too_long()->limit_seconds, c.limit);
    }
  }
  // A conversion stops one second past the limit.
  const auto calls = tools_.calls("ffmpeg");
  ASSERT_FALSE(calls.empty());
  // The plain-WAV cases run no ffmpeg, so the first call belongs to "converted within", and its
  // "-t" is that limit plus one second.
  const auto& first = calls.front();
  const auto t = std::find(first.begin(), first.end(), "-t");
  ASSERT_NE(t, first.end());
  EXPECT_EQ(*(t + 1), format_seconds(2.0 / 16000 + 1.0));
  // The last case, "no limit", passes no "-t" at all.
  EXPECT_EQ(std::find(calls.back().begin(), calls.back().end(), "-t"), calls.back().end());
  EXPECT_TRUE(tmp_.entries().empty());
  EXPECT_EQ(AudioTooLong{3600}.to_string(), "audio is longer than the limit of 3600 seconds (--max-audio-seconds)");
}

TEST_F(StandInFFmpeg, StopKillsTheChildAndLeavesNothing) {
  tools_.ffprobe(probe_json("44100", 2));
  // Leaves a partial output, then sleeps in place of the shell, so only a kill ends it.
  tools_.script("ffmpeg", "for last; do :; done\necho partial > \"$last\"\nexec sleep 30");
  std::stop_source stop;
  // Requests stop from another thread 300 ms in, while the child is running.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  PrepareLimits limits;
  limits.children.stop = stop.get_token();
  auto prepared = prepare_audio(tools_.dir(), input_, TARGET, limits);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().ffmpeg());
  // A stop is reported as a canceled-operation IO error, and the partial file is gone.
  EXPECT_EQ(to_string(*prepared.error().ffmpeg()), "IO error: Operation canceled");
  EXPECT_TRUE(tmp_.entries().empty());

  // Already stopped: nothing is started at all.
  const auto probes = tools_.calls("ffprobe").size();
  // The token is still stopped, so prepare_audio fails before it spawns ffprobe.
  EXPECT_FALSE(prepare_audio(tools_.dir(), input_, TARGET, limits));
  EXPECT_EQ(tools_.calls("ffprobe").size(), probes);
}

TEST_F(StandInFFmpeg, ChildSlotsBoundConcurrentChildren) {
  // Each probe records how many probes run at that moment.
  const auto running = work_ / "running";
  std::filesystem::create_directory(running);
  // Each probe marks itself by PID in "running", appends the current count to "seen", holds for
  // 0.2 s, then unmarks itself and prints the prepared JSON.
  const std::string probe_script = "touch '" + running.string() + "'/$$\nls '" + running.string() +
                               "' | wc -l >> '" + (work_ / "seen").string() + "'\nsleep 0.2\nrm '" +
                               running.string() + "'/$$\ncat '" + (tools_.dir() / "probe.json").string() + "'";
  tools_.ffprobe(probe_json("16000", 1));  // writes probe.json beside the scripts
  tools_.script("ffprobe", probe_script);
  // Two slots for six concurrent probes.
  ChildSlots slots(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(probe_audio(tools_.dir(), input_, ChildControl{&slots, {}, {}})); });
  for (auto& t : threads) t.join();
  std::istringstream seen(read_text(work_ / "seen"));
  int most = 0, lines = 0;
  for (int n; seen >> n; ++lines) most = std::max(most, n);
  EXPECT_EQ(lines, 6);
  // Six records, and never more than two probes at once.
  EXPECT_LE(most, 2);

  // A request stopped while it waits for a slot gives up.
  auto held = slots.acquire({});
  auto held2 = slots.acquire({});
  std::stop_source stop;
  stop.request_stop();
  // With no slot free and stop already requested, acquire returns empty instead of waiting.
  EXPECT_FALSE(slots.acquire(stop.get_token()));

  // A slot kept for short work: long work never takes it, short work does.
  ChildSlots kept(1, 1);
  // One general slot plus one kept for short work count as two.
  EXPECT_EQ(kept.limit(), 2u);
  auto long_work = kept.acquire({});
  ASSERT_TRUE(long_work);
  // Long work may not use the kept slot, so with the general one held it fails at once.
  EXPECT_FALSE(kept.acquire(stop.get_token()));
  auto short_work = kept.acquire(stop.get_token(), true);
  EXPECT_TRUE(short_work);
  // Both slots are now held, so even short work is refused.
  EXPECT_FALSE(kept.acquire(stop.get_token(), true));
}

TEST(FFmpegErrorText, EveryKind) {
  // Each factory's text, as callers and logs see it.
  EXPECT_EQ(to_string(FFmpegError::not_found()), "FFMPEG directory not found - audio conversion unavailable");
  EXPECT_EQ(to_string(FFmpegError::execution_failed("x")), "FFMPEG execution failed: x");
  EXPECT_EQ(to_string(FFmpegError::probe_failed("y")), "FFPROBE execution failed: y");
  EXPECT_EQ(to_string(FFmpegError::no_audio_stream()), "No audio stream found in file");
  EXPECT_EQ(to_string(FFmpegError::parse_error("z")), "Failed to parse probe output: z");
  EXPECT_EQ(to_string(FFmpegError::io_error(std::make_error_code(std::errc::permission_denied))),
            "IO error: Permission denied");
}

}  // namespace
}  // namespace orvella::audio
