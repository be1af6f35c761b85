#include "asr/model_tdt.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include <fmt/format.h>
#include <onnxruntime_run_options_config_keys.h>

#include "asr/decoder_tdt.h"
#include "asr/ort_values.h"
#include "asr/unicode_text.h"

namespace orvella::asr {
namespace {

namespace fs = std::filesystem;

AsrError config_error(std::string message) { return AsrError{AsrError::Config{std::move(message)}}; }

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The first named candidate that exists, else the first listed entry whose
// (UTF-8) name has the prefix and the ".onnx" suffix.
std::optional<fs::path> locate(const fs::path& dir, std::span<const std::string_view> names,
                               std::string_view listed_prefix) {
  for (const auto name : names) {
    fs::path candidate = dir / name;
    if (entry_exists(candidate)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A listing error ends the listing: what was not delivered cannot be read.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!text::is_valid_utf8(name)) continue;
    if (name.starts_with(listed_prefix) && name.ends_with(".onnx")) return it->path();
  }
  return std::nullopt;
}

Result<void, AsrError> require_outputs(const Ort::Session& session, std::span<const char* const> wanted) {
  const auto names = ort_values::output_names(session);
  for (const char* name : wanted) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      return fail(model_error(fmt::format("Encoder model has no output named \"{}\"", name)));
  }
  return {};
}

// Runs the encoder once over the (frames x mel bins) features, whose
// column-major data are already the [1, mel bins, frames] input.
Result<EncoderOutput, AsrError> encode(Ort::Session& encoder, FeatureMatrix& features,
                                       const Ort::RunOptions& run_options) {
  static constexpr std::array<const char*, 2> kInputNames{"audio_signal", "length"};
  static constexpr std::array<const char*, 2> kOutputNames{"outputs", "encoded_lengths"};
  if (auto present = require_outputs(encoder, kOutputNames); !present) return fail(std::move(present).error());

  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<std::int64_t, 3> input_shape{1, features.cols(), features.rows()};
  std::int64_t length = features.rows();
  const std::array<std::int64_t, 1> length_shape{1};
  std::array<Ort::Value, 2> inputs{
      Ort::Value::CreateTensor<float>(memory, features.data(), static_cast<std::size_t>(features.size()),
                                      input_shape.data(), input_shape.size()),
      Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, length_shape.data(), length_shape.size())};

  auto outputs = encoder.Run(run_options, kInputNames.data(), inputs.data(), inputs.size(),
                             kOutputNames.data(), kOutputNames.size());

  auto encoded = ort_values::read_floats(outputs[0]);
  if (!encoded) return fail(model_error("Failed to extract encoder output: " + encoded.error()));
  auto lengths = ort_values::read_int64s(outputs[1]);
  if (!lengths) return fail(model_error("Failed to extract encoder lengths: " + lengths.error()));
  if (encoded->shape.size() != 3)
    return fail(model_error("Expected 3D encoder output, got shape: " + ort_values::format_shape(encoded->shape)));
  if (lengths->data.empty()) return fail(model_error("Failed to extract encoder lengths: the tensor holds no value"));

  EncoderOutput out;
  for (std::size_t i = 0; i < 3; ++i) out.shape[i] = static_cast<std::size_t>(encoded->shape[i]);
  out.data.assign(encoded->data.begin(), encoded->data.end());
  return out;
}

}  // namespace

Result<fs::path, AsrError> locate_encoder(const fs::path& dir) {
  static constexpr std::array<std::string_view, 4> kNames{"encoder-model.onnx", "encoder.onnx",
                                                          "encoder-model.fp16.onnx", "encoder-model.int8.onnx"};
  if (auto found = locate(dir, kNames, "encoder")) return *found;
  return fail(config_error(fmt::format("No encoder model found in {}", dir.string())));
}

Result<fs::path, AsrError> locate_decoder_joint(const fs::path& dir) {
  static constexpr std::array<std::string_view, 5> kNames{"decoder_joint-model.onnx", "decoder_joint-model.fp16.onnx",
                                                          "decoder_joint-model.int8.onnx", "decoder_joint.onnx",
                                                          "decoder-model.onnx"};
  if (auto found = locate(dir, kNames, "decoder_joint")) return *found;
  return fail(config_error(fmt::format("No decoder_joint model found in {}", dir.string())));
}

TdtRecognizer::TdtRecognizer(TdtNetworks model, TokenTable vocabulary, FeatureSettings preprocessor,
                             fs::path model_directory, bool shrink_encoder_arena)
    : model_(std::move(model)),
      vocabulary_(std::move(vocabulary)),
      preprocessor_(preprocessor),
      model_directory_(std::move(model_directory)),
      shrink_encoder_arena_(shrink_encoder_arena) {}

Result<TdtRecognizer, AsrError> TdtRecognizer::load(const fs::path& dir, std::optional<SessionSettings> settings) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fail(config_error("TDT model path must be a directory: " + dir.string()));
  const fs::path vocab_path = dir / "vocab.txt";
  if (!entry_exists(vocab_path)) return fail(config_error("vocab.txt not found in " + dir.string()));

  const FeatureSettings preprocessor = tdt_feature_settings();
  const SessionSettings session_settings = settings.value_or(SessionSettings{});

  auto vocabulary = TokenTable::read(vocab_path);
  if (!vocabulary) return fail(std::move(vocabulary).error());
  auto encoder_path = locate_encoder(dir);
  if (!encoder_path) return fail(std::move(encoder_path).error());
  auto decoder_joint_path = locate_decoder_joint(dir);
  if (!decoder_joint_path) return fail(std::move(decoder_joint_path).error());

  auto encoder = create_session(*encoder_path, session_settings);
  if (!encoder) return fail(AsrError{AsrError::Runtime{std::move(encoder).error()}});
  auto decoder_joint = create_session(*decoder_joint_path, session_settings);
  if (!decoder_joint) return fail(AsrError{AsrError::Runtime{std::move(decoder_joint).error()}});

  const std::size_t vocab_size = vocabulary->size();
  return TdtRecognizer(TdtNetworks{std::move(*encoder), std::move(*decoder_joint), vocab_size},
                       std::move(*vocabulary), preprocessor, dir, uses_cpu_arena(session_settings));
}

Result<RecognitionResult, AsrError> TdtRecognizer::recognize(std::vector<float> samples, std::uint32_t sample_rate,
                                                             std::uint16_t channels,
                                                             std::optional<TimingGranularity> mode,
                                                             std::stop_token stop) {
  auto features = compute_log_mel(std::move(samples), sample_rate, channels, preprocessor_);
  if (!features) return fail(std::move(features).error());

  Result<EncoderOutput, AsrError> encoded = fail(model_error("encoder not run"));
  // A stop request sets the terminate flag, which the runtime checks inside
  // a run; the flag stays set, so every later run of this call ends at once.
  std::optional<Ort::RunOptions> encoder_run;
  std::optional<Ort::RunOptions> joint_run;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  try {
    encoder_run.emplace();
    joint_run.emplace();
    // Every chunk of a long recording has another length. The arena keeps
    // each region an encoder run grew it by, and a run of another length
    // fits its tensors into them differently, touching pages the runs before
    // it left alone: the resident memory of a 240-second chunk grew by half
    // within two chunks, and on to whatever the arena had ever reserved.
    // Given back after each run, the next run takes the pages it needs anew,
    // which costs little next to the encoder's work. The decoder-joint runs
    // have one shape and keep theirs.
    if (shrink_encoder_arena_) encoder_run->AddConfigEntry(kOrtRunOptionsConfigEnableMemoryArenaShrinkage, "cpu:0");
    on_stop.emplace(stop, std::function<void()>([&encoder_run, &joint_run] {
      try {
        encoder_run->SetTerminate();
        joint_run->SetTerminate();
      } catch (const Ort::Exception&) {
        // The run then simply finishes; the caller sees the stop afterwards.
      }
    }));
    encoded = encode(model_.encoder, *features, *encoder_run);
  } catch (const Ort::Exception& e) {
    return fail(AsrError{AsrError::Runtime{e.what()}});
  }
  if (!encoded) return fail(std::move(encoded).error());
  features->resize(0, 0);

  auto emissions = greedy_search(model_.decoder_joint, *encoded, model_.vocab_size, *joint_run);
  if (!emissions) return fail(std::move(emissions).error());

  std::vector<TimedText> pieces = ids_to_pieces(vocabulary_, emissions->ids, emissions->frames,
                                                preprocessor_.hop_samples, preprocessor_.input_rate);
  return assemble_result(std::move(pieces), mode);
}

}  // namespace orvella::asr
