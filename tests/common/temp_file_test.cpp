/*
 * Tests the temporary-file helpers. temp_directory() returns TMPDIR, or "/tmp" when TMPDIR is
 * empty or unset. TempFile::create and TempFile::create_in make an empty regular file whose name
 * is ".tmp", six ASCII letters or digits, then the suffix. The file is deleted when its last owner
 * is destroyed, and bad directories or suffixes are reported as std::errc codes. TmpdirOverride
 * scopes each TMPDIR change to one block. Tests that write into a ScratchDir end by checking it is
 * empty, which proves every file was deleted.
 */
#include "common/temp_file.h"

#include <stdlib.h>

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "tests/common/wav_bytes.h"

namespace orvella {
namespace {

using orvella::testing::ScratchDir;

// Sets TMPDIR for one test and puts the old value back.
class TmpdirOverride {
 public:
  // The old value is copied into a string because the pointer getenv returns need not survive the
  // setenv that follows. A null `value` unsets TMPDIR, which is a different case from an empty
  // string.
  explicit TmpdirOverride(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) ::setenv("TMPDIR", value, 1);
    else ::unsetenv("TMPDIR");
  }
  // Puts TMPDIR back as it was before, unsetting it if it had been absent.
  ~TmpdirOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(TempDirectory, FollowsTmpdir) {
  {
    TmpdirOverride env("/var/tmp");
    EXPECT_EQ(temp_directory(), "/var/tmp");
  }
  {
    // An empty TMPDIR is treated like an unset one, so both fall back to "/tmp".
    TmpdirOverride env("");
    EXPECT_EQ(temp_directory(), "/tmp");
  }
  {
    TmpdirOverride env(nullptr);
    EXPECT_EQ(temp_directory(), "/tmp");
  }
}

// Each file is destroyed at the end of its loop iteration, so the directory is empty again after
// the loop.
TEST(TempFile, NamePatternForEachSuffix) {
  ScratchDir dir;
  // TMPDIR points at the scratch directory so that create(), which takes no directory, puts its
  // files where the test can see them.
  TmpdirOverride env(dir.path().c_str());
  for (std::string suffix : {".wav", ".MP3", ".gz", ".", ""}) {
    auto file = TempFile::create(suffix);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->path().parent_path(), dir.path());
    const std::string name = file->path().filename().string();
    EXPECT_TRUE(testing::is_temp_name(name, suffix)) << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(file->path()));
    EXPECT_EQ(std::filesystem::file_size(file->path()), 0u);
  }
  EXPECT_TRUE(dir.entries().empty());
}

// All fifty files are kept alive in the vector, so they exist side by side. The set drops
// duplicate paths, and clear() destroys every file at once.
TEST(TempFile, NamesAreUnique) {
  ScratchDir dir;
  std::vector<TempFile> files;
  std::set<std::filesystem::path> paths;
  for (int i = 0; i < 50; ++i) {
    auto file = TempFile::create_in(dir.path(), ".wav");
    ASSERT_TRUE(file);
    paths.insert(file->path());
    files.push_back(std::move(*file));
  }
  EXPECT_EQ(paths.size(), 50u);
  EXPECT_EQ(dir.entries().size(), 50u);
  files.clear();
  EXPECT_TRUE(dir.entries().empty());
}

TEST(TempFile, OwnershipMovesAndTheFileGoesWithTheLastOwner) {
  ScratchDir dir;
  auto created = TempFile::create_in(dir.path(), ".wav");
  ASSERT_TRUE(created);
  const auto path = created->path();
  {
    TempFile moved = std::move(*created);
    // A moved-from TempFile holds an empty path, so destroying it deletes nothing.
    EXPECT_TRUE(created->path().empty());
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(std::filesystem::exists(path));

    auto other = TempFile::create_in(dir.path(), ".x");
    ASSERT_TRUE(other);
    const auto other_path = other->path();
    moved = std::move(*other);  // the file `moved` held goes away
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(other_path));
  }
  EXPECT_TRUE(dir.entries().empty());
}

// Passes as long as the destructor copes with a file that is already gone.
TEST(TempFile, FileRemovedBehindItsBackIsNoProblem) {
  ScratchDir dir;
  auto file = TempFile::create_in(dir.path(), ".wav");
  ASSERT_TRUE(file);
  std::filesystem::remove(file->path());
}

// Each bad input maps to its own code, and no failed attempt leaves anything behind.
TEST(TempFile, CreationErrors) {
  auto missing = TempFile::create_in("/nonexistent/orvella", ".wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  ScratchDir dir;
  auto slash = TempFile::create_in(dir.path(), "/../x");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error(), std::errc::invalid_argument);
  // The explicit length keeps the NUL byte, which a plain literal would have ended the string at.
  auto nul = TempFile::create_in(dir.path(), std::string_view(".w\0v", 4));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
  // A 301-character suffix plus the 10-character prefix makes a 311-byte name.
  auto too_long = TempFile::create_in(dir.path(), "." + std::string(300, 'a'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), std::errc::filename_too_long);
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace orvella
