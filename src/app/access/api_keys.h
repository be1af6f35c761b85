#pragma once
// The API keys a client may present as "Authorization: Bearer KEY".
//
// Keys come from the command line or environment (fixed for the process's
// life) and from a key file: one key per line, surrounding spaces and tabs
// trimmed, blank lines and lines starting with '#' skipped. A line may name
// its key, "NAME:KEY" (NAME of letters, digits, '.', '_' and '-', at most 64),
// and may mark it as an administrator's, "admin NAME:KEY". The file is read
// at start-up and again on reload() (SIGHUP); a reload that cannot read the
// file keeps the keys in force. Checking is lock-free and compares in
// constant time, so the answer's timing does not tell how much of a guess
// was right. No key is ever written anywhere by this class: logs, metrics and
// the job store know a key by its name, and a key without one by a name
// derived from a hash of it ("key-" and 12 hexadecimal digits), which does
// not give the key away.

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

// A key as configured: the secret, its name, and whether it is an
// administrator's (it sees every key's jobs).
struct KeyEntry {
  std::string key;
  std::string name;
  bool admin = false;

  bool operator==(const KeyEntry&) const = default;
};

// Who a presented key is.
struct KeyIdentity {
  std::string name;
  bool admin = false;
};

class ApiKeys {
 public:
  // Fails with a message (naming the file, never a key) when the file cannot be read.
  // `fixed` and `admin` are bare keys (named by their hash); the file's
  // lines may name them.
  static Result<std::shared_ptr<ApiKeys>, std::string> create(std::vector<std::string> fixed,
                                                              std::optional<std::filesystem::path> file,
                                                              std::vector<std::string> admin = {});

  // Keys are required: some key was given, or a key file is configured
  // (even an empty one: then nothing is let in until it has keys).
  bool required() const noexcept { return required_; }
  bool accepts(std::string_view presented) const { return identify(presented).has_value(); }
  // The key in force that was presented; nullopt for none.
  std::optional<KeyIdentity> identify(std::string_view presented) const;
  // How many keys are in force now.
  std::size_t count() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // Reads the key file again; the number of keys in force afterwards.
  Result<std::size_t, std::string> reload();

 private:
  using KeySet = std::vector<KeyEntry>;
  ApiKeys(std::vector<KeyEntry> fixed, std::optional<std::filesystem::path> file);

  std::vector<KeyEntry> fixed_;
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
std::vector<KeyEntry> parse_key_file(std::string_view text);

// The name a key without one is known by: "key-" and the first 12
// hexadecimal digits of its SHA-256.
std::string hashed_key_name(std::string_view key);

// a == b, in time that depends only on the length of b (the presented key).
bool constant_time_equal(std::string_view expected, std::string_view presented) noexcept;

// The key of an "Authorization" header value "Bearer KEY" (scheme
// case-insensitive); nullopt for anything else.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace orvella::access
