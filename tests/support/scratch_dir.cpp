/*
 * Creates a uniquely named directory under TMPDIR (or /tmp), hands it out in canonical form and
 * deletes it with its contents on destruction, and links chosen generated models into a directory.
 */
#include "tests/support/scratch_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvella::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the XXXXXX in place.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvella-scratch-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  // Resolving symbolic links in the prefix lets paths compare equal to those the server reports.
  path_ = fs::canonical(pattern);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The destructor must not throw, so removal errors are ignored.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void link_models(const fs::path& dir, std::initializer_list<std::string_view> names) {
  // Canonical, so each link points to an absolute target; create_symlink throws if a name already
  // exists in `dir`.
  const fs::path models = fs::canonical(ORVELLA_TEST_MODELS);
  for (auto name : names) fs::create_symlink(models / name, dir / name);
}

}  // namespace orvella::testing
