#pragma once
// The API keys a client may present as "Authorization: Bearer KEY".
//
// Keys come from the command line or environment (fixed for the process's
// life) and from a key file: one key per line, surrounding spaces and tabs
// trimmed, blank lines and lines starting with '#' skipped. The file is read
// at start-up and again on reload() (SIGHUP); a reload that cannot read the
// file keeps the keys in force. Checking is lock-free and compares in
// constant time, so the answer's timing does not tell how much of a guess
// was right. No key is ever written anywhere by this class.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvella::access {

class ApiKeys {
 public:
  // Fails with a message (naming the file, never a key) when the file cannot be read.
  static Result<std::shared_ptr<ApiKeys>, std::string> create(std::vector<std::string> fixed,
                                                              std::optional<std::filesystem::path> file);

  // Keys are required: some key was given, or a key file is configured
  // (even an empty one: then nothing is let in until it has keys).
  bool required() const noexcept { return required_; }
  bool accepts(std::string_view presented) const;
  // How many keys are in force now.
  std::size_t count() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Reads the key file again; the number of keys in force afterwards.
  Result<std::size_t, std::string> reload();

 private:
  using KeySet = std::vector<std::string>;
  ApiKeys(std::vector<std::string> fixed, std::optional<std::filesystem::path> file);

  std::vector<std::string> fixed_;
  std::optional<std::filesystem::path> file_;
  bool required_;
  // Every request reads the keys, so reading takes no lock and no reference
  // count: the set in force is published through an atomic pointer, and sets
  // replaced by a reload stay allocated (a reload is rare) so that a reader
  // never sees a freed one.
  std::mutex reload_mutex_;
  std::vector<std::unique_ptr<const KeySet>> all_sets_;  // guarded by reload_mutex_
  std::atomic<const KeySet*> keys_{nullptr};
};

// The keys in a key file's text.
std::vector<std::string> parse_key_file(std::string_view text);

// a == b, in time that depends only on the length of b (the presented key).
bool constant_time_equal(std::string_view expected, std::string_view presented) noexcept;

// The key of an "Authorization" header value "Bearer KEY" (scheme
// case-insensitive); nullopt for anything else.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace orvella::access
