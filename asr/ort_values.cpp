/*
 * Checks an ONNX Runtime output value and exposes it as a typed, read-only view. read_floats,
 * read_int64s and read_float_data all go through read_as, which rejects non-tensors and wrong
 * element types with a readable text. Otherwise it copies out the shape and points a span at the
 * value's own buffer. The span is not a copy, so it is usable only while the Ort::Value it came
 * from lives.
 */
#include "asr/ort_values.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvella::asr::ort_values {
namespace {

// Names are used only in error texts; a type not listed reads as "another element type", so a
// mismatch still yields a message.
std::string_view element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "float64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return "another element type";
  }
}

// "a float32", "an int64".
std::string with_article(std::string_view name) {
  // The article depends only on the first letter: "an int64", "a float32"; an empty name gets "a".
  const bool vowel = !name.empty() && std::string_view("aeiou").find(name.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", name);
}

template <class T>
Result<TensorView<T>, std::string> read_as(const Ort::Value& value, ONNXTensorElementDataType wanted,
                                           bool with_shape = true) {
  if (!value.IsTensor())
    return fail(fmt::format("expected {} tensor, got a value that is not a tensor",
                            with_article(element_type_name(wanted))));
  const auto info = value.GetTensorTypeAndShapeInfo();
  const auto type = info.GetElementType();
  // A mismatch reads, for example, "expected a float32 tensor, got int64"; the second name takes
  // no article.
  if (type != wanted)
    return fail(fmt::format("expected {} tensor, got {}", with_article(element_type_name(wanted)),
                            element_type_name(type)));
  TensorView<T> view;
  if (with_shape) view.shape = info.GetShape();
  const std::size_t count = info.GetElementCount();
  // Data is fetched only for a non-empty tensor; with zero elements the span stays empty instead
  // of holding a pointer from GetTensorData.
  if (count > 0) view.data = std::span<const T>(value.GetTensorData<T>(), count);
  return view;
}

}  // namespace

Result<TensorView<float>, std::string> read_floats(const Ort::Value& value) {
  return read_as<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

Result<std::span<const float>, std::string> read_float_data(const Ort::Value& value) {
  // Passing false skips copying the shape, since only the flat data is returned.
  auto view = read_as<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, false);
  if (!view) return fail(std::move(view).error());
  return view->data;
}

Result<TensorView<std::int64_t>, std::string> read_int64s(const Ort::Value& value) {
  return read_as<std::int64_t>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// An empty shape (a scalar) gives "[]".
std::string format_shape(std::span<const std::int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::vector<std::string> output_names(const Ort::Session& session) { return session.GetOutputNames(); }

}  // namespace orvella::asr::ort_values
