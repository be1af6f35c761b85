#include "src/app/access/api_keys.h"

#include <fstream>
#include <sstream>

#include "common/text.h"

namespace orvella::access {
namespace {

Result<std::vector<std::string>, std::string> read_key_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read the API key file " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read the API key file " + file.string());
  return parse_key_file(text.str());
}

}  // namespace

std::vector<std::string> parse_key_file(std::string_view text) {
  std::vector<std::string> keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_spaces_and_tabs(line);
    if (line.empty() || line.front() == '#') continue;
    keys.emplace_back(line);
  }
  return keys;
}

bool constant_time_equal(std::string_view expected, std::string_view presented) noexcept {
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
    j = j + 1 == expected.size() ? 0 : j + 1;
  }
  difference = difference | accumulated;
  return difference == 0;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view SCHEME = "bearer ";
  if (authorization.size() <= SCHEME.size() || !text::starts_with_ignoring_case(authorization, SCHEME))
    return std::nullopt;
  auto token = text::trim_spaces_and_tabs(authorization.substr(SCHEME.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

ApiKeys::ApiKeys(std::vector<std::string> fixed, std::optional<std::filesystem::path> file)
    : fixed_(std::move(fixed)), file_(std::move(file)), required_(!fixed_.empty() || file_.has_value()) {}

Result<std::shared_ptr<ApiKeys>, std::string> ApiKeys::create(std::vector<std::string> fixed,
                                                              std::optional<std::filesystem::path> file) {
  std::shared_ptr<ApiKeys> keys(new ApiKeys(std::move(fixed), std::move(file)));
  auto loaded = keys->reload();
  if (!loaded) return fail(std::move(loaded).error());
  return keys;
}

Result<std::size_t, std::string> ApiKeys::reload() {
  auto next = std::make_unique<KeySet>(fixed_);
  if (file_) {
    auto from_file = read_key_file(*file_);
    if (!from_file) return fail(std::move(from_file).error());
    for (auto& key : *from_file) next->push_back(std::move(key));
  }
  const std::size_t count = next->size();
  std::lock_guard lock(reload_mutex_);
  keys_.store(next.get(), std::memory_order_release);
  all_sets_.push_back(std::move(next));
  return count;
}

bool ApiKeys::accepts(std::string_view presented) const {
  const KeySet* keys = keys_.load(std::memory_order_acquire);
  bool matched = false;
  // Every key is tried, so the time does not tell which one matched.
  for (const auto& key : *keys) matched |= constant_time_equal(key, presented);
  return matched;
}

std::size_t ApiKeys::count() const { return keys_.load(std::memory_order_acquire)->size(); }

}  // namespace orvella::access
