#pragma once
// Reading ONNX Runtime output tensors with the element type and shape checks
// the recognizer needs. The failure texts become the detail of the caller's
// AsrError::Model message.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "common/result.h"

namespace orvella::asr::ort_values {

template <class T>
struct TensorView {
  std::vector<std::int64_t> shape;
  std::span<const T> data;  // row-major, shape's element count
};

// The value as a tensor of 32-bit floats (or 64-bit integers); error text when
// it is not a tensor or holds another element type.
Result<TensorView<float>, std::string> read_floats(const Ort::Value& value);
Result<TensorView<std::int64_t>, std::string> read_int64s(const Ort::Value& value);

// As read_floats, without the shape (for values read as a flat sequence).
Result<std::span<const float>, std::string> read_float_data(const Ort::Value& value);

// "[1, 1024]".
std::string format_shape(std::span<const std::int64_t> shape);

// The output names of a session, in order.
std::vector<std::string> output_names(const Ort::Session& session);

}  // namespace orvella::asr::ort_values
