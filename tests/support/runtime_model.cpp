/*
 * Locates the add-one test model and runs one session on a float vector, returning the output as a
 * plain vector.
 */
#include "tests/support/runtime_model.h"

#include <array>
#include <cstdint>

namespace orvella::test {

std::filesystem::path add_one_model() { return std::filesystem::path(ORVELLA_TEST_DATA) / "runtime" / "add_one.onnx"; }

std::vector<float> run_add_one(Ort::Session& session, std::vector<float> input) {
  std::array<std::int64_t, 1> shape{static_cast<std::int64_t>(input.size())};
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensor wraps `input`'s buffer without copying it, and `input` is a by-value parameter that
  // lives through Run; the names "x" and "y" must match the model's.
  Ort::Value x = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
  const char* input_names[] = {"x"};
  const char* output_names[] = {"y"};
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &x, 1, output_names, 1);
  const float* y = outputs.at(0).GetTensorData<float>();
  // The output is copied out before `outputs`, which owns its buffer, is destroyed.
  return {y, y + outputs.at(0).GetTensorTypeAndShapeInfo().GetElementCount()};
}

}  // namespace orvella::test
