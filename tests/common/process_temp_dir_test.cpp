// A process's temporary directory: made and locked at start, removed with the
// process's object; a sweep removes only the directories of dead processes.

#include "common/process_temp_dir.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace orvella {
namespace {

namespace fs = std::filesystem;
using orvella::testing::ScratchDir;

TEST(ProcessTempDir, IsRemovedWithItsObjectWithWhatItHolds) {
  ScratchDir parent;
  fs::path path;
  {
    auto dir = ProcessTempDir::create(parent.path());
    ASSERT_TRUE(dir) << dir.error().message();
    path = dir->path();
    EXPECT_EQ(path.parent_path(), parent.path());
    EXPECT_TRUE(path.filename().string().starts_with("orvella-" + std::to_string(::getpid()) + "-"));
    std::ofstream(path / "upload.wav") << "bytes";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ProcessTempDir, SweepRemovesOnlyTheDirectoriesOfDeadProcesses) {
  ScratchDir parent;
  auto live = ProcessTempDir::create(parent.path());
  ASSERT_TRUE(live);
  std::ofstream(live->path() / "upload.wav") << "bytes";
  // A killed process's: its lock file, no longer locked by anyone.
  const auto dead = parent.path() / "orvella-1-aaaaaa";
  fs::create_directories(dead / "nested");
  std::ofstream(dead / ".lock");
  std::ofstream(dead / "nested" / "chunk.wav") << "bytes";
  // One being made right now (no lock file yet), and other programs' files.
  const auto starting = parent.path() / "orvella-2-bbbbbb";
  fs::create_directory(starting);
  fs::create_directory(parent.path() / "other-program");
  std::ofstream(parent.path() / "orvella-3-notadir") << "x";

  EXPECT_EQ(ProcessTempDir::sweep(parent.path()), 1u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live->path() / "upload.wav"));
  EXPECT_TRUE(fs::exists(starting));
  EXPECT_TRUE(fs::exists(parent.path() / "other-program"));
  EXPECT_TRUE(fs::exists(parent.path() / "orvella-3-notadir"));
  EXPECT_EQ(ProcessTempDir::sweep(parent.path()), 0u);
}

}  // namespace
}  // namespace orvella
