/*
 * Builds a sparse id-to-text token table from a vocab file using raw POSIX reads. TokenTable::read
 * pulls fixed-size chunks and splits them at '\n' into one growing line, dropping a trailing '\r'.
 * Each finished line is checked for valid UTF-8 and passed to apply_line, which splits it at its
 * only space, parses the id with parse_token_id and stores the text with TokenTable::set. A last
 * line with no newline is handled after the loop. The first error ends the read with an
 * AsrError::Config.
 */
#include "asr/vocab.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "asr/unicode_text.h"

namespace orvella::asr {
namespace {

// Bytes asked for per read call; a line may span chunks, so this only changes how many reads
// happen.
constexpr std::size_t kReadBufferBytes = 8192;

// Closes the descriptor on every return path of read(); copying is deleted so close runs at most
// once.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A failed open leaves a negative value, which is not closed.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int code) { return std::error_code(code, std::system_category()).message(); }

AsrError config(std::string message) { return AsrError{AsrError::Config{std::move(message)}}; }

// Applies one line (line end already removed). Lines that are not exactly
// "<text> <id>" are skipped.
Result<void, AsrError> apply_line(std::string_view line, TokenTable& table) {
  // Example: "▁the 42" gives first = 4, no second space, id text "42"; "x" and "a b 3" are
  // skipped; " 5" stores an empty text for id 5; "x " gives an empty id text and fails the read.
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  if (line.find(' ', first + 1) != std::string_view::npos) return {};
  auto id = parse_token_id(line.substr(first + 1));
  if (!id) return fail(config("Invalid token ID in vocab: " + id.error()));
  // The table needs id + 1 entries; the very largest id would wrap that count.
  if (*id == std::numeric_limits<std::size_t>::max())
    return fail(config("Invalid token ID in vocab: number too large to fit in target type"));
  table.set(*id, std::string(line.substr(0, first)));
  return {};
}

}  // namespace

// Example: "+17" drops the '+' and yields 17; "-5" and "+" alone report an invalid digit.
Result<std::size_t, std::string> parse_token_id(std::string_view text) {
  if (text.empty()) return fail(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(std::string("invalid digit found in string"));
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::size_t>(c - '0');
    // value * 10 + digit fits exactly when value <= floor((kMax - digit) / 10); after an overflow
    // the loop keeps scanning, so a later non-digit still reports an invalid digit.
    if (value > (kMax - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return fail(std::string("number too large to fit in target type"));
  return value;
}

std::string_view TokenTable::text(std::size_t id) const noexcept {
  const auto it = texts_.find(id);
  // The view points into the map's string and stays valid until that id is set again.
  return it == texts_.end() ? std::string_view() : std::string_view(it->second);
}

void TokenTable::set(std::size_t id, std::string text) {
  // size_ only grows: set(7) on an empty table gives 8, and a later set(3) keeps 8.
  if (id >= size_) size_ = id + 1;
  // A repeated id keeps the text of the later line.
  texts_.insert_or_assign(id, std::move(text));
}

Result<TokenTable, AsrError> TokenTable::read(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(config("Failed to open vocab file: " + errno_text(errno)));

  TokenTable table;
  std::vector<char> buffer(kReadBufferBytes);
  std::string line;
  auto finish_line = [&]() -> Result<void, AsrError> {
    if (!text::is_valid_utf8(line)) return fail(config("Failed to read vocab file: stream did not contain valid UTF-8"));
    return apply_line(line, table);
  };

  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(config("Failed to read vocab file: " + errno_text(errno)));
    }
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        // A partial line is carried into the next chunk, so a multi-byte UTF-8 sequence split
        // between reads is checked whole.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, newline));
      chunk.remove_prefix(newline + 1);
      // Strips the '\r' of CRLF line ends before the text is split and stored.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto applied = finish_line(); !applied) return fail(std::move(applied).error());
      line.clear();
    }
  }
  // Handles a final line without a newline; an empty remainder is not passed on.
  if (!line.empty()) {
    if (auto applied = finish_line(); !applied) return fail(std::move(applied).error());
  }
  return table;
}

}  // namespace orvella::asr
