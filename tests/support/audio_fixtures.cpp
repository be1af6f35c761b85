/*
 * Generates test audio and runs helper programs for tests. wav() lays noise or tone bursts over a
 * zeroed 16-bit sample buffer, converts them with to_pcm and hands the frames to pcm16_wav.
 * pcm16_wav prefixes the 44-byte RIFF header from wav_header and repeats each frame once per
 * channel. speech() and convert() go through run_tool, which spawns espeak-ng or ffmpeg with
 * standard input on /dev/null and output captured in unlinked temporary files. Every file lands in
 * the directory the AudioFixtures constructor creates and the destructor removes.
 */
#include "tests/support/audio_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orvella::testing {
namespace fs = std::filesystem;
namespace {

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::string wav_header(std::uint64_t frames, unsigned rate, unsigned channels) {
  // The RIFF size is the 36 header bytes that follow it plus the data: 32,000 mono frames give
  // 64,000 data bytes and a RIFF size of 64,036. The check keeps that sum within 32 bits.
  const std::uint64_t data_bytes = frames * channels * 2;
  if (data_bytes > 0xFFFFFFFFull - 36) throw std::runtime_error("generated WAV too large");
  std::string h;
  h += "RIFF";
  put_u32(h, static_cast<std::uint32_t>(36 + data_bytes));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 1);  // PCM
  put_u16(h, static_cast<std::uint16_t>(channels));
  put_u32(h, rate);
  put_u32(h, rate * channels * 2);
  put_u16(h, static_cast<std::uint16_t>(channels * 2));
  put_u16(h, 16);
  h += "data";
  put_u32(h, static_cast<std::uint32_t>(data_bytes));
  return h;
}

// A small deterministic generator, so that the same recording gives the same file.
class Noise {
 public:
  // Each step advances a 64-bit linear congruential state. The top 53 bits divided by 2^52 lie in
  // [0, 2), so subtracting 1 gives [-1, 1).
  double next() {  // uniform in [-1, 1)
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ull << 52) - 1.0;
  }

 private:
  std::uint64_t state_ = 0x5eed;
};

std::int16_t to_pcm(double value) {
  // Scales by 32767 and clamps: amplitude 0.5 at a peak gives round(16383.5) = 16384, and values
  // beyond ±1 saturate instead of wrapping.
  const double scaled = std::round(value * 32767.0);
  return static_cast<std::int16_t>(std::fmax(-32768.0, std::fmin(32767.0, scaled)));
}

void write_file_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file descriptor for a new anonymous file (unlinked at once).
int anonymous_file() {
  char pattern[] = "/tmp/orvella-tool-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  ::unlink(pattern);
  return fd;
}

std::string read_fd(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[8192];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

AudioFixtures::AudioFixtures() {
  const char* tmp = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty. mkdtemp replaces the X's in place, so
  // pattern becomes the directory's name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvella-audio-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = pattern;
}

AudioFixtures::~AudioFixtures() {
  std::error_code ignored;
  // The error_code overload keeps a removal failure from throwing out of the destructor.
  fs::remove_all(dir_, ignored);
}

fs::path AudioFixtures::wav(std::string_view file_name, const WavSpec& recording) {
  // Frames are seconds times rate, rounded: 2.0 s at 16 kHz gives 32,000. A burst at 0.28 s
  // lasting 0.24 s then covers samples 4,480 to 8,319.
  const auto frames = static_cast<std::uint64_t>(std::llround(recording.seconds * recording.sample_rate));
  std::vector<std::int16_t> samples(frames, 0);
  Noise noise;
  // Writes count samples from first, clipped at the end of the buffer; later bursts overwrite
  // overlaps. Tone phase restarts at each burst's first sample. One Noise instance runs through
  // all bursts, so the same spec gives the same samples.
  auto add = [&](std::uint64_t first, std::uint64_t count, const BurstSound sound, double frequency, double amplitude) {
    for (std::uint64_t i = first; i < first + count && i < frames; ++i) {
      const double t = static_cast<double>(i - first) / recording.sample_rate;
      const double value = sound == BurstSound::Noise ? noise.next() : std::sin(2 * std::numbers::pi * frequency * t);
      samples[i] = to_pcm(amplitude * value);
    }
  };
  for (const auto& b : recording.bursts) {
    const auto first = static_cast<std::uint64_t>(std::llround(b.start * recording.sample_rate));
    const auto count = static_cast<std::uint64_t>(std::llround(b.seconds * recording.sample_rate));
    add(first, count, b.sound, b.frequency, b.amplitude);
  }
  for (const auto& b : recording.sample_bursts) add(b.first, b.count, b.sound, b.frequency, b.amplitude);

  const auto path = dir_ / file_name;
  write_file_bytes(path, pcm16_wav(samples, recording.sample_rate, recording.channels));
  return path;
}

std::string pcm16_wav(std::span<const std::int16_t> samples, unsigned sample_rate, unsigned channels) {
  std::string bytes = wav_header(samples.size(), sample_rate, channels);
  bytes.reserve(bytes.size() + samples.size() * channels * 2);
  for (const std::int16_t s : samples) {
    // Each frame is written once per channel, which is why wav_header counts frames times channels
    // times 2 bytes.
    for (unsigned c = 0; c < channels; ++c) put_u16(bytes, static_cast<std::uint16_t>(s));
  }
  return bytes;
}

fs::path AudioFixtures::silence(std::string_view file_name, double seconds, unsigned sample_rate, unsigned channels) {
  return wav(file_name, {.seconds = seconds, .sample_rate = sample_rate, .channels = channels});
}

fs::path AudioFixtures::speech(std::string_view file_name, std::string_view text, std::string_view voice) {
  const auto path = dir_ / file_name;
  run_tool({"espeak-ng", "-v", std::string(voice), "-w", path.string(), std::string(text)});
  return path;
}

fs::path AudioFixtures::convert(const fs::path& input, std::string_view file_name,
                                const std::vector<std::string>& output_args) {
  const auto path = dir_ / file_name;
  // -y lets ffmpeg overwrite an existing output, and -loglevel error limits standard error to what
  // run_tool puts in its exception.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", input.string()};
  argv.insert(argv.end(), output_args.begin(), output_args.end());
  argv.push_back(path.string());
  run_tool(argv);
  return path;
}

fs::path AudioFixtures::file(std::string_view file_name, std::string_view bytes) {
  const auto path = dir_ / file_name;
  write_file_bytes(path, bytes);
  return path;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string run_tool(const std::vector<std::string>& argv) {
  Fd out{anonymous_file()};
  Fd err{anonymous_file()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, and standard output and error go to the temporary files.
  // Because these are files rather than pipes, the child cannot block on a full pipe while this
  // process waits.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal or any nonzero exit throws with the captured standard error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(argv[0] + " failed: " + read_fd(err.fd));
  return read_fd(out.fd);
}

SampleBurst loud_encoder_frames(std::uint64_t first_frame, std::uint64_t frames) {
  // Encoder frame t reads the feature frame 8t, whose window covers samples
  // [1280t - 256, 1280t + 144); a burst over [1280a - 640, 1280(a+k) - 640)
  // reaches frames a .. a+k-1 and stays clear of a-1 and a+k.
  if (first_frame < 2 || first_frame % 2 != 0) throw std::invalid_argument("first_frame must be even and >= 2");
  return {.first = 1280 * first_frame - 640, .count = 1280 * frames};
}

}  // namespace orvella::testing
