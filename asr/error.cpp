/*
 * Renders an AsrError as text. detail takes the message of whichever kind the variant holds, or
 * the error_code's message for Io, and to_string puts that kind's fixed prefix in front. Both
 * dispatch through std::visit over an overload set.
 */
#include "asr/error.h"

#include <utility>

#include <fmt/format.h>

namespace orvella::asr {
namespace {

// Merges the lambdas into one callable whose operator() overloads resolve per variant alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

AsrError model_error(std::string message) { return AsrError{AsrError::Model{std::move(message)}}; }

std::string detail(const AsrError& error) {
  // For Io the exact-type lambda wins over the generic one, which serves every kind that has a
  // message field.
  return std::visit(Overloaded{
                        [](const AsrError::Io& e) { return e.error.message(); },
                        [](const auto& e) { return e.message; },
                    },
                    error.kind);
}

std::string to_string(const AsrError& error) {
  const char* prefix = std::visit(Overloaded{
                                      [](const AsrError::Io&) { return "IO error: "; },
                                      [](const AsrError::Runtime&) { return "ONNX Runtime error: "; },
                                      [](const AsrError::Audio&) { return "Audio processing error: "; },
                                      [](const AsrError::Model&) { return "Model error: "; },
                                      [](const AsrError::Tokenizer&) { return "Tokenizer error: "; },
                                      [](const AsrError::Config&) { return "Config error: "; },
                                  },
                                  error.kind);
  return prefix + detail(error);
}

}  // namespace orvella::asr
