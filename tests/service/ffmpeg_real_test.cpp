// Audio preparation with the real ffmpeg and ffprobe on generated audio.
#include <fstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "diarization/wav.h"
#include "src/engines/audio/ffmpeg.h"
#include "src/engines/audio/ffmpeg_tools.h"
#include "src/engines/audio/process.h"
#include "src/engines/audio/wav.h"
#include "tests/service/audio_test_support.h"

namespace orvella::audio {
namespace {

using namespace orvella::testing;

// The log target passed to prepare_audio; its log lines carry it, as the conversion message
// checked below shows.
constexpr std::string_view TARGET = "orvella::transcriber::engine";
// The real ffmpeg and ffprobe are expected here; every case is skipped when either is missing.
const std::filesystem::path SYSTEM_DIR = "/usr/bin";

class RealFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(SYSTEM_DIR / "ffmpeg") || !std::filesystem::exists(SYSTEM_DIR / "ffprobe")) {
      GTEST_SKIP() << "ffmpeg and ffprobe are not installed in " << SYSTEM_DIR;
    }
    // Turns logging up so the informational lines prepare_audio writes reach standard output,
    // where StdoutCapture reads them.
    log::init(*log::Filter::parse("debug"), false);
    // Wrappers that record each run and hand over to the real programs.
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      // Each wrapper execs the real program with all its arguments, so results are real while
      // counting_.calls tells how many times each ran.
      counting_.script(tool, "exec " + (SYSTEM_DIR / tool).string() + " \"$@\"");
    }
  }

  // Runs the real ffmpeg to make a test file; `args` come before the output path.
  std::filesystem::path generate(const std::string& name, std::vector<std::string> args) {
    const auto path = work_ / name;
    // "-v error" keeps ffmpeg quiet and "-y" overwrites an existing output. The options must
    // precede the output path, which ffmpeg takes last.
    args.insert(args.begin(), {"-v", "error", "-y"});
    args.push_back(path.string());
    auto made = run_process(SYSTEM_DIR / "ffmpeg", args);
    EXPECT_TRUE(made && made->succeeded()) << name << ": " << (made ? made->standard_error : made.error().message());
    return path;
  }
  std::filesystem::path sine(const std::string& name, int rate, int channels, std::vector<std::string> codec = {}) {
    // One second of 440 Hz from lavfi, so a file at rate r holds r samples per channel.
    std::vector<std::string> args{"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ar", std::to_string(rate),
                                  "-ac", std::to_string(channels)};
    args.insert(args.end(), codec.begin(), codec.end());
    return generate(name, args);
  }

  StandInTools counting_;
  ScratchDir work_;
  ScratchDir tmp_;  // TMPDIR: intermediate files land here
  // Declared after tmp_, whose path it needs at construction.
  TmpdirOverride tmpdir_{tmp_.path()};
};

TEST_F(RealFFmpeg, SixteenKilohertzMonoWavIsProbedOnceAndReadAsIs) {
  const auto input = sine("mono16k.wav", 16000, 1);
  StdoutCapture out;
  auto prepared = prepare_audio(counting_.dir(), input, TARGET);
  const std::string logged = out.text();
  ASSERT_TRUE(prepared);
  // The input is already mono 16 kHz WAV, so it is used as is: one probe, no conversion, no
  // temporary copy, and 16000 samples for one second.
  EXPECT_EQ(prepared->path(), input);
  EXPECT_EQ(counting_.calls("ffprobe").size(), 1u);
  EXPECT_EQ(counting_.calls("ffmpeg").size(), 0u);
  EXPECT_NE(logged.find("Audio already in correct format: " + input.string()), std::string::npos) << logged;
  auto samples = read_wav_f32(prepared->path());
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->size(), 16000u);
  EXPECT_TRUE(tmp_.entries().empty());
}

TEST_F(RealFFmpeg, StereoAt44100IsConvertedAndTheCopyRemovedAfterwards) {
  const auto input = sine("stereo.wav", 44100, 2);
  StdoutCapture out;
  auto prepared = prepare_audio(counting_.dir(), input, TARGET);
  const std::string logged = out.text();
  ASSERT_TRUE(prepared) << to_string(*prepared.error().ffmpeg());
  EXPECT_TRUE(prepared->is_converted());
  EXPECT_NE(logged.find("INFO orvella::transcriber::engine: Converting audio to mono 16kHz: 2ch 44100Hz -> 1ch 16000Hz"),
            std::string::npos)
      << logged;
  EXPECT_EQ(counting_.calls("ffmpeg").size(), 1u);
  // The converted copy stays in TMPDIR for as long as prepared holds it.
  EXPECT_EQ(tmp_.entries().size(), 1u);

  auto floats = read_wav_f32(prepared->path());
  ASSERT_TRUE(floats) << floats.error();
  // Resampling 44100 Hz to 16000 Hz can shift the count by a few samples, hence the tolerance of
  // 50 around 16000.
  EXPECT_NEAR(static_cast<double>(floats->size()), 16000.0, 50.0);
  auto ints = diarization::read_wav_i16(prepared->path().string());
  ASSERT_TRUE(ints) << ints.error();
  EXPECT_EQ(ints->sample_rate, 16000u);
  // The 16-bit reader used for diarization sees the same file with the same length.
  EXPECT_EQ(ints->samples.size(), floats->size());

  // Replacing the prepared audio with a failure destroys it, and its temporary copy is removed
  // with it.
  prepared = fail(PrepareError{FFmpegError::not_found()});
  EXPECT_TRUE(tmp_.entries().empty());
}

TEST_F(RealFFmpeg, SixteenKilohertzMonoMp3IsConvertedForTheReaders) {
  // The right rate and channel count are not enough: an MP3 is still converted so both WAV readers
  // can read the result.
  const auto input = sine("mono16k.mp3", 16000, 1, {"-c:a", "libmp3lame"});
  auto prepared = prepare_audio(counting_.dir(), input, TARGET);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->is_converted());
  EXPECT_EQ(counting_.calls("ffmpeg").size(), 1u);
  auto floats = read_wav_f32(prepared->path());
  ASSERT_TRUE(floats) << floats.error();
  EXPECT_EQ(floats->size(), prepared->samples());
  EXPECT_TRUE(diarization::read_wav_i16(prepared->path().string()));
}

TEST_F(RealFFmpeg, VideoStreamFirstUsesTheAudioStream) {
  // The video stream comes first in the file and the audio second.
  const auto input = generate("clip.mkv", {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=2", "-f", "lavfi",
                                           "-i", "sine=duration=2", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4",
                                           "-c:a", "pcm_s16le", "-ar", "22050", "-ac", "1"});
  auto info = probe_audio(SYSTEM_DIR, input);
  ASSERT_TRUE(info) << to_string(info.error());
  EXPECT_EQ(info->sample_rate, 22050u);
  EXPECT_EQ(info->channels, 1u);
  EXPECT_NEAR(info->duration, 2.0, 0.1);

  auto prepared = prepare_audio(SYSTEM_DIR, input, TARGET);
  ASSERT_TRUE(prepared);
  auto samples = read_wav_f32(prepared->path());
  ASSERT_TRUE(samples) << samples.error();
  // Two seconds converted to 16000 Hz give about 32000 samples, even though the first stream is
  // video.
  EXPECT_NEAR(static_cast<double>(samples->size()), 32000.0, 100.0);
}

TEST_F(RealFFmpeg, WiderAndFloatWavsAtSixteenKilohertzAreConvertedFor16BitReaders) {
  // Each of these is 16 kHz mono yet not 16-bit PCM, so it is converted for the 16-bit reader.
  const std::pair<const char*, std::vector<std::string>> files[] = {
      {"s24.wav", {"-c:a", "pcm_s24le"}}, {"s32.wav", {"-c:a", "pcm_s32le"}}, {"f32.wav", {"-c:a", "pcm_f32le"}},
      {"u8.wav", {"-c:a", "pcm_u8"}},
  };
  for (const auto& [name, codec] : files) {
    const auto input = sine(name, 16000, 1, codec);
    auto prepared = prepare_audio(SYSTEM_DIR, input, TARGET);
    ASSERT_TRUE(prepared) << name;
    EXPECT_TRUE(prepared->is_converted()) << name;
    EXPECT_TRUE(diarization::read_wav_i16(prepared->path().string())) << name;
    auto samples = read_wav_f32(prepared->path());
    ASSERT_TRUE(samples) << name << ": " << samples.error();
    // Exactly one second comes through because no resampling is needed.
    ASSERT_EQ(samples->size(), 16000u) << name;
    float peak = 0.0f;
    for (float s : *samples) peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.125f, 0.01f) << name;  // lavfi's sine has amplitude 1/8
  }
}

// Playlists and scripts that name other files are refused by every command.
TEST_F(RealFFmpeg, PlaylistNamingAnotherFileIsRefused) {
  // The playlist names this file, so a reader that followed the playlist would find real audio
  // there.
  const auto canary = sine("canary.wav", 16000, 1, {});
  const auto playlist = work_ / "x.wav";
  {
    std::ofstream out(playlist);
    // An HLS playlist saved under a .wav name, so the extension alone does not reveal what it is.
    out << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" << canary.string() << "\n#EXT-X-ENDLIST\n";
  }
  auto probed = probe_audio(SYSTEM_DIR, playlist);
  ASSERT_FALSE(probed);
  // Probing refuses the playlist outright, and conversion and segment cutting fail with ffmpeg's
  // own "Format not on whitelist" message.
  EXPECT_EQ(probed.error().kind, FFmpegError::Kind::ProbeFailed);
  const auto out = work_ / "out.wav";
  auto converted = convert_audio(SYSTEM_DIR, playlist, out, ConvertOptions::mono_16k());
  ASSERT_FALSE(converted);
  EXPECT_NE(converted.error().detail.find("Format not on whitelist"), std::string::npos) << converted.error().detail;
  auto cut = extract_segment(SYSTEM_DIR, playlist, out, 0.0, 1.0, 16000, 1);
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().detail.find("Format not on whitelist"), std::string::npos) << cut.error().detail;
}

TEST_F(RealFFmpeg, SoxOutputIsReadable) {
  // sox writes 24-bit WAV, which read_wav_f32 must read directly without ffmpeg.
  if (!std::filesystem::exists("/usr/bin/sox")) GTEST_SKIP() << "sox is not installed";
  const auto path = work_ / "sox24.wav";
  auto made = run_process("/usr/bin/sox", {"-n", "-r", "16000", "-c", "1", "-b", "24", path.string(), "synth", "0.5",
                                           "sine", "440", "vol", "0.5"});
  ASSERT_TRUE(made && made->succeeded());
  auto samples = read_wav_f32(path);
  ASSERT_TRUE(samples) << samples.error();
  // 0.5 s at 16000 Hz is 8000 samples, and "vol 0.5" puts the peak near 0.5.
  EXPECT_EQ(samples->size(), 8000u);
  float peak = 0.0f;
  for (float s : *samples) peak = std::max(peak, std::abs(s));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(RealFFmpeg, ExtractSegmentCutsTheRequestedRange) {
  const auto input = generate("long.wav", {"-f", "lavfi", "-i", "sine=duration=3", "-ar", "16000", "-ac", "1"});
  auto info = probe_audio(SYSTEM_DIR, input);
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 3.0, 0.01);
  auto chunk = TempFile::create(".wav");
  ASSERT_TRUE(chunk);
  auto cut = extract_segment(SYSTEM_DIR, input, chunk->path(), 1.0, 1.5, 16000, 1);
  ASSERT_TRUE(cut) << to_string(cut.error());
  auto samples = read_wav_f32(chunk->path());
  ASSERT_TRUE(samples) << samples.error();
  // 24000 samples at 16000 Hz is 1.5 s, so the value after the start of 1.0 is taken as a length,
  // not an end time, and the 3 s input has room for it.
  EXPECT_NEAR(static_cast<double>(samples->size()), 24000.0, 20.0);
}

TEST_F(RealFFmpeg, SettingThatNamesTheExecutableSelectsItsDirectory) {
  // A path to either program, or the directory itself, resolves to the directory holding them.
  EXPECT_EQ(resolve_ffmpeg_dir(SYSTEM_DIR / "ffmpeg"), SYSTEM_DIR);
  EXPECT_EQ(resolve_ffmpeg_dir(SYSTEM_DIR), SYSTEM_DIR);
  EXPECT_EQ(resolve_ffmpeg_dir(SYSTEM_DIR / "ffprobe"), SYSTEM_DIR);  // any file beside it will do
  std::filesystem::create_symlink(SYSTEM_DIR / "ffmpeg", work_ / "ffmpeg");
  // A symlink resolves to the directory where the link sits, not to its target's directory.
  EXPECT_EQ(resolve_ffmpeg_dir(work_ / "ffmpeg"), work_.path());
  // No setting, a missing path, /dev/null and a dangling link all give nullopt.
  EXPECT_EQ(resolve_ffmpeg_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_ffmpeg_dir(work_ / "absent"), std::nullopt);
  EXPECT_EQ(resolve_ffmpeg_dir("/dev/null"), std::nullopt);
  std::filesystem::create_symlink(work_ / "absent", work_ / "dangling");
  EXPECT_EQ(resolve_ffmpeg_dir(work_ / "dangling"), std::nullopt);

  const auto input = sine("mono16k.wav", 16000, 1);
  auto dir = resolve_ffmpeg_dir(SYSTEM_DIR / "ffmpeg");
  // The resolved directory, still an optional, goes straight to prepare_audio.
  EXPECT_TRUE(prepare_audio(dir, input, TARGET));
}

// Without the setting the pair is taken from the first directory of PATH
// that holds both as executables; the setting wins, even when it is wrong,
// and what was looked for is said.
TEST_F(RealFFmpeg, LocationComesFromTheSettingOrElsePath) {
  const auto only_ffmpeg = work_ / "only_ffmpeg";
  const auto not_runnable = work_ / "not_runnable";
  const auto both = work_ / "both";
  // only_ffmpeg lacks ffprobe, not_runnable has both names but they are only readable, not
  // executable, and both links the real pair.
  for (const auto& dir : {only_ffmpeg, not_runnable, both}) std::filesystem::create_directory(dir);
  std::filesystem::create_symlink(SYSTEM_DIR / "ffmpeg", only_ffmpeg / "ffmpeg");
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::ofstream(not_runnable / tool) << "#!/bin/sh\n";
    std::filesystem::permissions(not_runnable / tool, std::filesystem::perms::owner_read);
    std::filesystem::create_symlink(SYSTEM_DIR / tool, both / tool);
  }
  // These two directories must be passed over; how reports PATH exactly as given, so it lists
  // them.
  const std::string skipped = only_ffmpeg.string() + ":" + not_runnable.string();
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> setting;
    std::string path;
    std::optional<std::filesystem::path> dir;
    std::string how;
  };
  // The first case's PATH also has an empty entry, from "::", which is skipped, and both comes
  // before /usr/bin, so it is chosen first.
  const Case cases[] = {
      {"first directory holding both", std::nullopt, skipped + "::" + both.string() + ":" + SYSTEM_DIR.string(), both,
       "found on PATH"},
      {"none holds both", std::nullopt, skipped, std::nullopt,
       "ffmpeg and ffprobe side by side in a directory of PATH (" + skipped + ")"},
      {"empty PATH", std::nullopt, "", std::nullopt, "ffmpeg and ffprobe side by side in a directory of PATH ()"},
      {"setting wins over PATH", SYSTEM_DIR / "ffmpeg", both.string(), SYSTEM_DIR, "from --ffmpeg"},
      {"a wrong setting is not replaced by PATH", work_ / "absent" / "ffmpeg", both.string(), std::nullopt,
       "--ffmpeg " + (work_ / "absent" / "ffmpeg").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When a setting is given, PATH is not searched at all. A setting that names a missing file
    // gives no directory, and how carries the reason.
    const auto found = locate_ffmpeg(c.setting, c.path);
    EXPECT_EQ(found.dir, c.dir);
    EXPECT_EQ(found.how, c.how);
  }
}

TEST_F(RealFFmpeg, DirectoryWithoutFfprobeGivesIoError) {
  std::filesystem::create_symlink(SYSTEM_DIR / "ffmpeg", work_ / "ffmpeg");
  const auto input = sine("stereo.wav", 44100, 2);
  // resolve_ffmpeg_dir accepts a directory holding ffmpeg alone, so the missing ffprobe only
  // surfaces when prepare_audio runs it, as an I/O error.
  auto dir = resolve_ffmpeg_dir(work_ / "ffmpeg");
  ASSERT_EQ(dir, work_.path());
  auto prepared = prepare_audio(dir, input, TARGET);
  ASSERT_FALSE(prepared);
  ASSERT_TRUE(prepared.error().ffmpeg());
  EXPECT_EQ(prepared.error().ffmpeg()->kind, FFmpegError::Kind::IoError);
  EXPECT_EQ(to_string(*prepared.error().ffmpeg()), "IO error: No such file or directory");
}

TEST_F(RealFFmpeg, NothingLeftInTheTemporaryDirectory) {
  const auto input = sine("stereo.wav", 44100, 2);
  {
    // prepared lives only in this block, so the copy must be gone once the block ends.
    auto prepared = prepare_audio(counting_.dir(), input, TARGET);
    ASSERT_TRUE(prepared);
  }
  EXPECT_TRUE(tmp_.entries().empty());

  // ffmpeg writes the whole file, then reports failure.
  counting_.script("ffmpeg", (SYSTEM_DIR / "ffmpeg").string() + " \"$@\"\nexit 1");
  auto failed = prepare_audio(counting_.dir(), input, TARGET);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().ffmpeg()->kind, FFmpegError::Kind::ExecutionFailed);
  EXPECT_TRUE(tmp_.entries().empty());

  write_text(work_ / "noise.wav", "this is not audio at all");
  // Text that is not audio fails at the probe.
  auto unreadable = prepare_audio(SYSTEM_DIR, work_ / "noise.wav", TARGET);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().ffmpeg()->kind, FFmpegError::Kind::ProbeFailed);
  EXPECT_TRUE(tmp_.entries().empty());
}

}  // namespace
}  // namespace orvella::audio
