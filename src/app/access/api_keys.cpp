/*
 * Turns configured secrets into named KeyEntry values and parses the key file line by line. Each
 * loaded set is published through an atomic pointer that identify and count read without locking.
 * Reload rebuilds the set from the fixed keys plus the file, so fixed keys come first and survive
 * a failed read.
 */
#include "src/app/access/api_keys.h"

#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/text.h"

namespace orvella::access {
namespace {

constexpr std::size_t LONGEST_KEY_NAME = 64;
constexpr std::string_view ADMIN_MARK = "admin";

bool is_key_name(std::string_view name) {
  // Names are 1 to 64 characters from letters, digits, '.', '_' and '-'; anything else makes the
  // line an unnamed key.
  if (name.empty() || name.size() > LONGEST_KEY_NAME) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "NAME:KEY" when the text before the first ':' is a name and a key follows.
std::optional<KeyEntry> named_entry(std::string_view text) {
  const auto colon = text.find(':');
  // A colon at the end leaves no key. A prefix that is not a valid name, as in "a b:c", means the
  // whole text, colon included, is the key.
  if (colon == std::string_view::npos || colon + 1 == text.size() || !is_key_name(text.substr(0, colon)))
    return std::nullopt;
  return KeyEntry{std::string(text.substr(colon + 1)), std::string(text.substr(0, colon))};
}

KeyEntry entry_of_line(std::string_view line) {
  // "admin NAME:KEY": the mark needs a named key after it, so that an older
  // file's key that merely starts with the word stays a key.
  if (line.starts_with(ADMIN_MARK) && line.size() > ADMIN_MARK.size() &&
      (line[ADMIN_MARK.size()] == ' ' || line[ADMIN_MARK.size()] == '\t')) {
    // After the mark, spaces and tabs are trimmed. If the rest is not NAME:KEY, the full line,
    // mark included, falls through and is read as a key.
    if (auto entry = named_entry(text::trim_spaces_and_tabs(line.substr(ADMIN_MARK.size())))) {
      entry->admin = true;
      return *entry;
    }
  }
  if (auto entry = named_entry(line)) return *entry;
  // A line with no usable name is kept whole as the key and named by its hash.
  return KeyEntry{std::string(line), hashed_key_name(line)};
}

std::vector<KeyEntry> bare_keys(std::vector<std::string> keys, bool admin) {
  std::vector<KeyEntry> entries;
  for (auto& key : keys) {
    auto name = hashed_key_name(key);
    entries.push_back({std::move(key), std::move(name), admin});
  }
  return entries;
}

Result<std::vector<KeyEntry>, std::string> read_key_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The message names the file only. A failure returns before reload touches the set in force.
  if (!in) return fail("cannot read the API key file " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read the API key file " + file.string());
  return parse_key_file(text.str());
}

}  // namespace

std::string hashed_key_name(std::string_view key) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string name = "key-";
  for (std::size_t i = 0; i < 6; ++i) name += fmt::format("{:02x}", digest[i]);
  return name;
}

std::vector<KeyEntry> parse_key_file(std::string_view text) {
  std::vector<KeyEntry> keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line need not end in '\n': text becomes empty and the loop ends after it.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Strips a CRLF ending before the trim, so files with Windows line endings parse alike.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_spaces_and_tabs(line);
    if (line.empty() || line.front() == '#') continue;
    keys.push_back(entry_of_line(line));
  }
  return keys;
}

bool constant_time_equal(std::string_view expected, std::string_view presented) noexcept {
  // An empty expected key matches nothing, which also keeps expected[j] in range below.
  if (expected.empty()) return false;
  // Every byte of the presented key is compared, against the expected key
  // repeated, and the lengths are folded in: no early exit anywhere.
  volatile unsigned char difference = expected.size() == presented.size() ? 0 : 1;
  unsigned char accumulated = 0;
  // The expected key's index wraps by comparison, not division: the loop's
  // work depends on the lengths only.
  std::size_t j = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    accumulated |= static_cast<unsigned char>(expected[j] ^ presented[i]);
    // Example: expected "abc" and presented "abcab" compares a, b, c, a, b. The length mismatch
    // already set difference to 1, so the matching bytes do not make it pass.
    j = j + 1 == expected.size() ? 0 : j + 1;
  }
  difference = difference | accumulated;
  return difference == 0;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view SCHEME = "bearer ";
  // Requires at least one character after "bearer ", so "Bearer" or "Bearer " yields nullopt; a
  // token of only spaces is refused after trimming.
  if (authorization.size() <= SCHEME.size() || !text::starts_with_ignoring_case(authorization, SCHEME))
    return std::nullopt;
  auto token = text::trim_spaces_and_tabs(authorization.substr(SCHEME.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

ApiKeys::ApiKeys(std::vector<KeyEntry> fixed, std::optional<std::filesystem::path> file)
    : fixed_(std::move(fixed)), file_(std::move(file)), required_(!fixed_.empty() || file_.has_value()) {}

Result<std::shared_ptr<ApiKeys>, std::string> ApiKeys::create(std::vector<std::string> fixed,
                                                              std::optional<std::filesystem::path> file,
                                                              std::vector<std::string> admin) {
  auto entries = bare_keys(std::move(fixed), false);
  for (auto& entry : bare_keys(std::move(admin), true)) entries.push_back(std::move(entry));
  std::shared_ptr<ApiKeys> keys(new ApiKeys(std::move(entries), std::move(file)));
  // The first reload publishes the initial set; without it keys_ would still be null when identify
  // or count reads it.
  auto loaded = keys->reload();
  if (!loaded) return fail(std::move(loaded).error());
  return keys;
}

Result<std::size_t, std::string> ApiKeys::reload() {
  // Starts from a copy of the fixed keys, so file keys follow them and a key given in both places
  // keeps both entries.
  auto next = std::make_unique<KeySet>(fixed_);
  if (file_) {
    auto from_file = read_key_file(*file_);
    if (!from_file) return fail(std::move(from_file).error());
    for (auto& key : *from_file) next->push_back(std::move(key));
  }
  const std::size_t count = next->size();
  std::lock_guard lock(reload_mutex_);
  // Stored under the mutex together with the push, so concurrent reloads leave all_sets_ holding
  // every published set. The release store pairs with the acquire loads in identify and count.
  keys_.store(next.get(), std::memory_order_release);
  all_sets_.push_back(std::move(next));
  return count;
}

std::optional<KeyIdentity> ApiKeys::identify(std::string_view presented) const {
  const KeySet* keys = keys_.load(std::memory_order_acquire);
  const KeyEntry* matched = nullptr;
  // Every key is tried, so the time does not tell which one matched.
  for (const auto& entry : *keys) {
    const bool equal = constant_time_equal(entry.key, presented);
    // The last matching entry wins, so a key listed twice is known by its later entry's name and
    // admin mark.
    matched = equal ? &entry : matched;
  }
  if (!matched) return std::nullopt;
  return KeyIdentity{matched->name, matched->admin};
}

std::size_t ApiKeys::count() const { return keys_.load(std::memory_order_acquire)->size(); }

}  // namespace orvella::access
