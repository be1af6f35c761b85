// Uploads that try to make FFmpeg open other files, lie about their length,
// or are 16 kHz mono without being the WAV the readers take: against the real
// binary, real FFmpeg and the generated models.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/blackbox/transcribe_support.h"
#include "tests/blackbox/upload_hostile_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The transcript the generated recognizer gives for the two_sentences() clip; only lossless
// uploads must match it exactly.
constexpr std::string_view CANARY_TEXT = "Hello world. Hello world.";

// One server process and one fixture set are shared by every test of the suite, so a test must
// leave the server's temporary directory as it found it, and the tests check its contents.
class HostileUploads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TranscribeServer();
    ASSERT_TRUE(server_->ready()) << server_->process().stderr_text();
    audio_ = new AudioFixtures();
  }
  static void TearDownTestSuite() {
    delete audio_;
    delete server_;
  }

  // POST to an endpoint other than /transcribe, waiting for its log as well.
  static TranscribeServer::Exchange post(std::string_view target, const std::vector<FormPart>& parts) {
    const auto form = multipart_body(parts);
    // exchange returns both the reply and the server's log for this request; the refusal checks
    // search both for the canary's words.
    return server_->exchange(target, form.body, form.content_type());
  }

  static TranscribeServer* server_;
  static AudioFixtures* audio_;
};

TranscribeServer* HostileUploads::server_ = nullptr;
AudioFixtures* HostileUploads::audio_ = nullptr;

// Playlists, manifests and scripts name a canary recording (whose transcript
// the generated recognizer knows) by absolute path and beside the upload in
// the server's temporary directory. FFmpeg must open none of them.
TEST_F(HostileUploads, PlaylistsManifestsAndScriptsAreRefused) {
  const auto canary = audio_->wav("canary.wav", two_sentences());
  // A copy in the server's temporary directory gives the relative names in hls_beside, dash and
  // concat something to resolve to if FFmpeg followed them.
  const auto beside = server_->temp_dir() / "canary.wav";
  std::filesystem::copy_file(canary, beside);
  const std::string hls_absolute = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n" + canary.string() +
                                   "\n#EXT-X-ENDLIST\n";
  const std::string hls_beside = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\ncanary.wav\n#EXT-X-ENDLIST\n";
  const std::string dash =
      R"(<?xml version="1.0" encoding="utf-8"?>)"
      R"(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT1S" )"
      R"(minBufferTime="PT1S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period>)"
      R"(<AdaptationSet mimeType="audio/wav"><Representation id="a" bandwidth="256000">)"
      R"(<BaseURL>canary.wav</BaseURL></Representation></AdaptationSet></Period></MPD>)";
  const std::string concat = "ffconcat version 1.0\nfile canary.wav\n";
  struct Case {
    std::string label;
    std::optional<std::string> file_name;
    std::string content;
  };
  // A missing file name, and playlist text under a .wav or .txt name, check that the refusal does
  // not depend on the declared name or extension.
  const Case cases[] = {
      {"hls absolute as .wav", "x.wav", hls_absolute}, {"hls absolute as .txt", "x.txt", hls_absolute},
      {"hls absolute without a name", std::nullopt, hls_absolute}, {"hls beside", "x.m3u8", hls_beside},
      {"hls beside as .wav", "x.wav", hls_beside},     {"dash beside", "x.mpd", dash},
      {"ffconcat beside", "x.ffconcat", concat},       {"ffconcat as .wav", "x.wav", concat},
  };
  // Each of the eight cases goes to all three endpoints, 24 requests in all.
  for (const auto& endpoint : {"/transcribe", "/diarize", "/inference"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(endpoint) + ": " + c.label);
      auto [reply, log] = post(endpoint, {FormPart{.name = "file", .filename = c.file_name, .content = c.content}});
      EXPECT_EQ(reply.status, 400) << reply.body;
      EXPECT_EQ(json::parse(reply.body)["error"], "Bad Request") << reply.body;
      EXPECT_NE(reply.body.find("FFmpeg error: "), std::string::npos) << reply.body;
      // Hello is in the canary's transcript, so its absence from both reply and log shows the
      // canary was never decoded.
      EXPECT_EQ(reply.body.find("Hello"), std::string::npos) << reply.body;
      EXPECT_EQ(log.find("Hello"), std::string::npos) << log;
    }
  }
  // No refused upload leaves files behind; only the planted copy remains, and it is removed so
  // that later tests, such as the empty-directory check below, see none.
  EXPECT_EQ(request_files_in(server_->temp_dir()), std::vector<std::string>{"canary.wav"});
  std::filesystem::remove(beside);
}

// Every common container and encoding is converted (16 kHz mono or not)
// and recognised; only a 16-bit PCM RIFF WAV at 16 kHz mono is read as it is.
TEST_F(HostileUploads, EveryFormatIsConvertedUnlessItIsThePlainWav) {
  const auto clip = audio_->wav("source.wav", two_sentences());
  const std::vector<std::string> mono16k = {"-ar", "16000", "-ac", "1"};
  // Prepends the 16 kHz mono output options, so those cases differ from the plain WAV only in
  // container or encoding.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), mono16k.begin(), mono16k.end());
    return extra;
  };
  struct Case {
    std::string file_name;
    std::vector<std::string> args;  // ffmpeg output arguments; empty: the clip itself
    // Lossless output must give CANARY_TEXT exactly; lossy output need only contain one sentence
    // of it.
    bool lossless;
    // Only these are also sent to /diarize; stereo.wav is the one case without it.
    bool mono_16k;
  };
  const Case cases[] = {
      {"plain.wav", {}, true, true},
      {"stereo.wav", {"-ar", "44100", "-ac", "2"}, true, false},
      {"talk.mp3", with({}), false, true},
      {"talk.flac", with({}), true, true},
      {"talk.opus", with({"-c:a", "libopus"}), false, true},
      {"talk.m4a", with({"-c:a", "aac"}), false, true},
      {"talk.webm", with({"-c:a", "libopus"}), false, true},
      {"talk.mkv", with({"-c:a", "flac"}), true, true},
      {"talk.aiff", with({}), true, true},
      {"alaw.wav", with({"-c:a", "pcm_alaw"}), false, true},
      {"s24.wav", with({"-c:a", "pcm_s24le"}), true, true},
      {"f32.wav", with({"-c:a", "pcm_f32le"}), true, true},
      {"video.mp4",
       {"-f", "lavfi", "-i", "color=c=black:s=64x64:r=10:d=1", "-map", "1:v", "-map", "0:a", "-c:v", "mpeg4", "-c:a",
        "aac", "-ar", "16000", "-ac", "1", "-shortest"},
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    // An empty argument list uploads the clip unchanged, the one case expected to skip conversion.
    const auto file = c.args.empty() ? clip : audio_->convert(clip, c.file_name, c.args);
    const std::string bytes = read_bytes(file);
    auto [reply, log] = server_->transcribe({file_part(c.file_name, bytes)});
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto text = json::parse(reply.body)["full_text"].get<std::string>();
    if (c.lossless) {
      EXPECT_EQ(text, CANARY_TEXT);
    } else {
      EXPECT_NE(text.find("Hello world."), std::string::npos) << text;
    }
    const bool converted = log.find("Converting audio to mono 16kHz") != std::string::npos;
    // Conversion must happen for every converted fixture, including those already at 16 kHz mono
    // such as talk.flac or s24.wav.
    EXPECT_EQ(converted, !c.args.empty()) << log;
    if (c.args.empty()) {
      EXPECT_NE(log.find("Audio already in correct format: "), std::string::npos) << log;
    }

    if (c.mono_16k) {
      auto diarized = post("/diarize", {file_part(c.file_name, bytes)});
      ASSERT_EQ(diarized.reply.status, 200) << diarized.reply.body;
      EXPECT_TRUE(json::parse(diarized.reply.body).contains("segments")) << diarized.reply.body;
    }
  }
  // The per-request files of all these uploads, successful ones included, must be gone.
  EXPECT_TRUE(request_files_in(server_->temp_dir()).empty());
}

// The RF64 header claims 2^58 bytes of 16 kHz mono 16-bit audio; the file
// holds one second.
std::string rf64_claiming_2_pow_58(std::string_view samples) {
  std::string out;
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  const std::uint64_t claimed = std::uint64_t{1} << 58;
  // The 0xFFFFFFFF sizes in the RF64 and data headers tell a reader to take the real sizes from
  // the ds64 chunk.
  out += "RF64";
  u32(0xFFFFFFFFu);
  out += "WAVE";
  out += "ds64";
  // ds64 body: three 8-byte sizes plus a 4-byte table length, 8 + 8 + 8 + 4 = 28.
  u32(28);
  // 72 counts what follows the size field apart from the samples: WAVE (4), ds64 with its header
  // (36), fmt with its header (24) and the data header (8).
  u64(claimed + 72);  // RIFF size
  u64(claimed);       // data size
  // Two bytes per sample at 16-bit mono, so 2^58 bytes are 2^57 samples.
  u64(claimed / 2);   // sample count
  u32(0);             // table length
  out += "fmt ";
  u32(16);
  // PCM format 1, one channel, 16000 Hz, byte rate 16000 × 2 = 32000, block align 2, 16 bits per
  // sample.
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out += "data";
  u32(0xFFFFFFFFu);
  out.append(samples);
  return out;
}

TEST_F(HostileUploads, Rf64ClaimingTwoToThe58BytesGivesItsTrueSecond) {
  const std::string clip = read_bytes(audio_->wav("rf64-source.wav", two_sentences()));
  // Drops the first 44 bytes, the size of a canonical PCM WAV header, to keep only the samples.
  const std::string upload = rf64_claiming_2_pow_58(std::string_view(clip).substr(44));
  // The built header is 80 bytes, so this keeps the samples under 32920 bytes, about one second at
  // 32000 bytes per second.
  ASSERT_LT(upload.size(), 33000u);
  const pid_t pid = server_->process().pid();
  // Warm up (the model load is not the upload's doing), then measure.
  server_->transcribe({file_part("warm.wav", clip)});
  const auto rss_before = status_kb(pid, "VmRSS");
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t peak = 0;
  std::atomic<bool> done{false};
  // Polls resident memory every 5 ms while the request runs; peak is read only after join, which
  // orders that read after the sampler's last write.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, status_kb(pid, "VmRSS"));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto [reply, log] = server_->transcribe({file_part("huge.wav", upload)});
  done = true;
  sampler.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = json::parse(reply.body);
  EXPECT_EQ(body["full_text"], CANARY_TEXT);
  // A single chunk shows the length was taken from the samples present, not from the 2^57 claimed.
  EXPECT_EQ(body["runtime"]["transcription"]["chunks"], 1);
  EXPECT_EQ(body["duration"], 0.73);
  EXPECT_LT(elapsed, 10s);
  // min keeps the unsigned difference from wrapping if the peak stays below the starting value;
  // the bound is 100 MiB in kB.
  EXPECT_LT(peak - std::min(peak, rss_before), 100u * 1024) << "kB of growth";
  // Even with matching rate and channels, the RF64 upload goes through conversion rather than
  // being read as it is.
  EXPECT_NE(log.find("Converting audio to mono 16kHz: 1ch 16000Hz -> 1ch 16000Hz"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvella::testing
