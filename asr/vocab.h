#pragma once
// The token table of a TDT model directory, read from its vocab.txt.
//
// Each used line of vocab.txt is "<text> <id>". The table runs from id 0 to
// the largest id named; ids no line names hold the empty text. Texts are kept
// exactly as written, word-start mark "▁" and bracketed specials included.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "asr/error.h"
#include "common/result.h"

namespace orvella::asr {

class TokenTable {
 public:
  // Reads vocab.txt line by line. Lines that do not split at single spaces
  // into exactly two pieces are skipped; a bad id fails the whole read.
  // Errors (all AsrError::Config): "Failed to open vocab file: {}",
  // "Failed to read vocab file: {}" (also for text that is not valid UTF-8),
  // "Invalid token ID in vocab: {}" (the reason the id did not parse).
  static Result<TokenTable, AsrError> read(const std::filesystem::path& path);

  TokenTable() = default;

  // Largest id named + 1; 0 for a file with no usable line.
  std::size_t size() const noexcept { return size_; }
  // The text of an id; empty for ids no line names (and for ids >= size()).
  std::string_view text(std::size_t id) const noexcept;

  // Sets the text of an id, growing the table to id + 1 entries if needed.
  // Ids are stored sparsely, so a stray huge id cannot exhaust memory.
  void set(std::size_t id, std::string text);

 private:
  std::map<std::size_t, std::string> texts_;
  std::size_t size_ = 0;
};

// Parses a token id the way vocab.txt needs it: an optional leading "+", then
// decimal digits only, fitting a std::size_t. On failure the short reason:
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type".
Result<std::size_t, std::string> parse_token_id(std::string_view text);

}  // namespace orvella::asr
