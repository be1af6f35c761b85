#pragma once
// Audio files for tests, generated on demand into a private directory that is
// removed with the AudioFixtures object.
//
//   AudioFixtures audio;
//   auto clip = audio.wav("clip.wav", {.seconds = 2.0, .bursts = {{.start = 0.28, .seconds = 0.24}}});
//   auto mp3 = audio.convert(clip, "clip.mp3");
//   auto stereo = audio.convert(clip, "stereo.wav", {"-ar", "44100", "-ac", "2"});
//   auto talk = audio.speech("talk.wav", "Hello world", "en-us");
//   std::string bytes = read_bytes(mp3);
//
// wav() writes the samples itself (digital silence with bursts of noise or
// tone at exact sample positions), so even a ten-minute file takes a few tens
// of milliseconds. speech() runs espeak-ng and convert() runs ffmpeg from the
// executable search path; a failing tool throws std::runtime_error with its
// standard error.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::testing {

enum class BurstSound { Noise, Tone };

// A stretch of sound over the silence of a generated WAV file.
struct Burst {
  double start = 0.0;    // seconds from the start of the file
  double seconds = 0.0;  // length
  BurstSound sound = BurstSound::Noise;
  double frequency = 440.0;  // Hz, for a tone
  double amplitude = 0.5;    // peak, as a fraction of full scale
};

// The same burst given in samples, for placement that must be exact.
struct SampleBurst {
  std::uint64_t first = 0;  // first sample
  std::uint64_t count = 0;  // number of samples
  BurstSound sound = BurstSound::Noise;
  double frequency = 440.0;
  double amplitude = 0.5;
};

struct WavSpec {
  double seconds = 1.0;  // total length, rounded to whole samples
  std::vector<Burst> bursts{};
  std::vector<SampleBurst> sample_bursts{};
  unsigned sample_rate = 16000;
  unsigned channels = 1;  // every channel carries the same signal
};

class AudioFixtures {
 public:
  AudioFixtures();   // a new directory under $TMPDIR (or /tmp)
  ~AudioFixtures();  // removes it with everything in it
  AudioFixtures(const AudioFixtures&) = delete;
  AudioFixtures& operator=(const AudioFixtures&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A 16-bit PCM WAV file dir()/file_name: digital silence with the bursts.
  // Noise is the same for the same recording (fixed seed).
  std::filesystem::path wav(std::string_view file_name, const WavSpec& recording);
  // Digital silence only.
  std::filesystem::path silence(std::string_view file_name, double seconds, unsigned sample_rate = 16000,
                                unsigned channels = 1);
  // espeak-ng saying `text` with `voice` (see `espeak-ng --voices`), as the
  // 22050 Hz mono 16-bit WAV file that espeak-ng writes.
  std::filesystem::path speech(std::string_view file_name, std::string_view text, std::string_view voice = "en");
  // ffmpeg converting `input` into dir()/file_name; the container and codec
  // follow the name's extension, and output_args (e.g. {"-ar", "8000"}) go
  // just before the output name.
  std::filesystem::path convert(const std::filesystem::path& input, std::string_view file_name,
                                const std::vector<std::string>& output_args = {});
  // A file holding exactly these bytes (not audio, a truncated file, ...).
  std::filesystem::path file(std::string_view file_name, std::string_view bytes);

 private:
  std::filesystem::path dir_;
};

// The whole file as bytes.
std::string read_bytes(const std::filesystem::path& path);

// The RIFF/WAVE image of 16-bit PCM samples, the same signal on every channel.
std::string pcm16_wav(std::span<const std::int16_t> samples, unsigned sample_rate, unsigned channels = 1);

// Runs a program (no shell) and waits for it; throws std::runtime_error with
// its standard error when it cannot start or exits unsuccessfully. Standard
// output is returned.
std::string run_tool(const std::vector<std::string>& argv);

// For the generated TDT test recognizer (tools/test_models/tdt_models.py):
// a noise burst over 16 kHz samples that makes encoder frames
// first_frame .. first_frame + frames - 1 loud and touches no other frame the
// greedy search visits while the audio is otherwise silent. Each loud frame
// emits the next token of the cycle "Hello", "world", "." and lies 80 ms
// after the previous one. first_frame must be even and at least 1.
SampleBurst loud_encoder_frames(std::uint64_t first_frame, std::uint64_t frames);

}  // namespace orvella::testing
