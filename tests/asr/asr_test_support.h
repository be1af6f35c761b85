#pragma once
// Helpers shared by the recognizer tests: a scratch directory, file writing,
// the generated test models and the audio they were built to recognise.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "asr/timestamps.h"

namespace orvella::asr {
// Readable test failures for timed text.
inline void PrintTo(const TimedText& t, std::ostream* os) {
  *os << "{\"" << t.text << "\", " << t.start << ", " << t.end << "}";
}
}  // namespace orvella::asr

namespace orvella::asr::test {

// A fresh directory under the system temporary directory, removed with its
// contents when the object is destroyed.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

// The generated model directory (vocab.txt, encoder-model.onnx,
// decoder_joint-model.onnx) and the variants next to it.
std::filesystem::path test_model_dir();
std::filesystem::path model_variant(std::string_view file_name);

// A model directory in `dir` made of the generated vocabulary and the given
// encoder and decoder-joint files, copied under their standard names.
void assemble_model_dir(const std::filesystem::path& dir, const std::filesystem::path& encoder,
                        const std::filesystem::path& decoder_joint);

// Samples per encoder frame of the test encoder (8 feature frames of 160).
inline constexpr std::size_t kSamplesPerEncoderFrame = 1280;

// 16 kHz mono digital silence of `encoder_frames` encoder frames with a noise
// burst over exactly the encoder frames [first, first + count) of each burst
// (see tools/test_models/tdt_models.py for why the burst is offset by 640).
struct Burst {
  std::size_t first;
  std::size_t count;
};
std::vector<float> bursts_in_silence(std::size_t encoder_frames, const std::vector<Burst>& bursts);

// Reads little-endian raw files of the golden data.
std::vector<float> read_f32(const std::filesystem::path& path);
std::vector<float> read_pcm16_as_float(const std::filesystem::path& path);

}  // namespace orvella::asr::test
