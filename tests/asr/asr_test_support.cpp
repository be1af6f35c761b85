/*
 * Test helpers for the recognizer: a temporary directory that removes itself, model directories
 * assembled from copied files, repeatable noise bursts aligned to encoder frames, and readers that
 * turn raw golden files into floats.
 */
#include "asr_test_support.h"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvella::asr::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "orvella-asr-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the string's own buffer and creates the directory, so path_
  // is taken from the edited pattern.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path test_model_dir() { return fs::path(ORVELLA_TEST_MODELS) / "parakeet-tdt-0.6b-v3-onnx"; }

fs::path model_variant(std::string_view file_name) { return fs::path(ORVELLA_TEST_DATA) / "asr" / file_name; }

void assemble_model_dir(const fs::path& dir, const fs::path& encoder, const fs::path& decoder_joint) {
  fs::copy_file(test_model_dir() / "vocab.txt", dir / "vocab.txt", fs::copy_options::overwrite_existing);
  fs::copy_file(encoder, dir / "encoder-model.onnx", fs::copy_options::overwrite_existing);
  fs::copy_file(decoder_joint, dir / "decoder_joint-model.onnx", fs::copy_options::overwrite_existing);
}

std::vector<float> bursts_in_silence(std::size_t encoder_frames, const std::vector<Burst>& bursts) {
  std::vector<float> samples(encoder_frames * kSamplesPerEncoderFrame, 0.0f);
  // A fixed seed makes the noise the same on every run.
  std::uint32_t state = 12345;
  for (const Burst& burst : bursts) {
    // A burst after frame 0 starts 640 samples early: first 2 with count 3 covers samples 1920 up
    // to 5760.
    const std::size_t begin =
        burst.first == 0 ? 0 : burst.first * kSamplesPerEncoderFrame - kSamplesPerEncoderFrame / 2;
    const std::size_t end = begin + burst.count * kSamplesPerEncoderFrame;
    // A burst that runs past the end of the buffer is cut short.
    for (std::size_t i = begin; i < end && i < samples.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      // The state's top 24 bits are scaled to [0, 1), then centred and scaled into [-0.3, 0.3).
      samples[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.6f;
    }
  }
  return samples;
}

namespace {
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

std::vector<float> read_f32(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  // Trailing bytes that do not fill a whole float are dropped.
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> read_pcm16_as_float(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    // Dividing by 32768 maps the 16-bit range onto [-1, 1).
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

}  // namespace orvella::asr::test
