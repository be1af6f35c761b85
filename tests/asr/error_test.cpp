/*
 * Checks that every AsrError alternative renders through to_string as its fixed prefix followed by
 * its detail.
 */
#include "asr/error.h"

#include <gtest/gtest.h>

namespace orvella::asr {
namespace {

TEST(AsrError, EachKindDisplaysItsPrefixAndDetail) {
  // The I/O row's detail is the error code's message text, so that row depends on the platform's
  // wording.
  const struct {
    AsrError error;
    const char* display;
  } cases[] = {
      {{AsrError::Io{std::make_error_code(std::errc::no_such_file_or_directory)}},
       "IO error: No such file or directory"},
      {{AsrError::Runtime{"bad graph"}}, "ONNX Runtime error: bad graph"},
      {{AsrError::Audio{"too short"}}, "Audio processing error: too short"},
      {{AsrError::Model{"odd shape"}}, "Model error: odd shape"},
      {{AsrError::Tokenizer{"no piece"}}, "Tokenizer error: no piece"},
      {{AsrError::Config{"no file"}}, "Config error: no file"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.display);
}

}  // namespace
}  // namespace orvella::asr
