#pragma once
// Private directories for black-box tests: a TMPDIR the server alone writes
// to (so a test can see that it left nothing behind), and model directories
// that hold only some of the generated models.
//
//   ScratchDir tmp;
//   ServerProcess server({.args = {...}, .env = {{"TMPDIR", tmp.path().string()}}});
//   ...
//   EXPECT_EQ(tmp.entries(), std::vector<std::string>{});

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::testing {

class ScratchDir {
 public:
  // A new empty directory under the test's TMPDIR (or /tmp); throws if it cannot.
  ScratchDir();
  ~ScratchDir();  // removes it with everything inside
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Canonical, so it reads as the server reports it.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The names inside, sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

// Fills `dir` with symbolic links to the named entries of the generated model
// directory (e.g. "segmentation-3.0.onnx", "parakeet-tdt-0.6b-v3-onnx").
void link_models(const std::filesystem::path& dir, std::initializer_list<std::string_view> names);

}  // namespace orvella::testing
