#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/app/handlers/upload.h"

namespace orvella::handlers {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::status;

// ".tmp" + 6 letters or digits + suffix.
bool is_temp_name(const fs::path& path, std::string_view suffix) {
  const std::string name = path.filename().string();
  if (name.size() != 4 + 6 + suffix.size() || !name.starts_with(".tmp") || !name.ends_with(suffix)) return false;
  return std::all_of(name.begin() + 4, name.begin() + 10, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

struct SuffixCase {
  std::string file_name;
  std::string suffix;
};

class UploadSuffix : public testing::TestWithParam<SuffixCase> {};

TEST_P(UploadSuffix, IsTheLastComponentsExtension) {
  EXPECT_EQ(upload_suffix(GetParam().file_name), GetParam().suffix);
}

INSTANTIATE_TEST_SUITE_P(Table, UploadSuffix,
                         testing::Values(SuffixCase{"talk.MP3", ".MP3"}, SuffixCase{"archive.tar.gz", ".gz"},
                                         SuffixCase{"notes", ".wav"}, SuffixCase{".hidden", ".wav"},
                                         SuffixCase{"name.", "."}, SuffixCase{"audio.wav", ".wav"},
                                         SuffixCase{".hidden.ogg", ".ogg"}, SuffixCase{"", ".wav"},
                                         SuffixCase{"dir.d/notes", ".wav"}, SuffixCase{"a/b/c.flac", ".flac"},
                                         SuffixCase{"music.d/", ".d"}, SuffixCase{"take.m4a/.", ".m4a"},
                                         SuffixCase{"..", ".wav"}, SuffixCase{"x/..", ".wav"},
                                         SuffixCase{R"(C:\Users\me\talk.opus)", ".opus"},
                                         SuffixCase{"v1.2 final", ".2 final"}));

// Points TMPDIR at a private, empty directory for the test's duration.
class WriteUpload : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    dir_ = fs::temp_directory_path() / ("orvella-upload-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }

  std::vector<fs::path> files() const {
    return {fs::directory_iterator(dir_), fs::directory_iterator()};
  }

  static UploadForm form(std::string file_name, std::string_view data) {
    UploadForm f;
    f.file_name = std::move(file_name);
    f.data.append(data);
    return f;
  }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void expect_internal_error(const http::Response& response, const std::string& message) {
    EXPECT_EQ(response.result(), status::internal_server_error);
    EXPECT_EQ(response[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(nlohmann::json::parse(response.body()),
              (nlohmann::json{{"error", "Internal Server Error"}, {"message", message}}));
  }

  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(WriteUpload, WritesTheUploadToANewFileRemovedWithIt) {
  const std::string audio = std::string("RIFF\0\xFF", 6) + std::string(100000, 'a');
  {
    auto file = write_upload(form("talk.MP3", audio));
    ASSERT_TRUE(file) << file.error().body();
    EXPECT_EQ(file->path().parent_path(), dir_);
    EXPECT_TRUE(is_temp_name(file->path(), ".MP3")) << file->path();
    EXPECT_EQ(contents(file->path()), audio);
    EXPECT_EQ(files().size(), 1u);
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, SuffixesOfTheEdgeCaseNames) {
  for (const auto& [name, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"archive.tar.gz", ".gz"}, {"notes", ".wav"}, {".hidden", ".wav"}, {"name.", "."}, {"audio.wav", ".wav"}}) {
    auto file = write_upload(form(name, "x"));
    ASSERT_TRUE(file) << name;
    EXPECT_TRUE(is_temp_name(file->path(), suffix)) << file->path();
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, EmptyUploadGivesAnEmptyFile) {
  auto file = write_upload(form("empty.wav", ""));
  ASSERT_TRUE(file);
  EXPECT_EQ(fs::file_size(file->path()), 0u);
}

TEST_F(WriteUpload, ConcurrentUploadsNeverShareAFile) {
  std::vector<UploadFile> kept;
  std::set<fs::path> paths;
  for (int i = 0; i < 50; ++i) {
    auto file = write_upload(form("same.wav", std::to_string(i)));
    ASSERT_TRUE(file);
    paths.insert(file->path());
    kept.push_back(std::move(*file));
  }
  EXPECT_EQ(paths.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(contents(kept[i].path()), std::to_string(i));
  kept.clear();
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, MissingTemporaryDirectoryIsACreateError) {
  ::setenv("TMPDIR", (dir_ / "does-not-exist").c_str(), 1);
  auto file = write_upload(form("talk.wav", "x"));
  ASSERT_FALSE(file);
  expect_internal_error(file.error(), "Failed to create temp file: No such file or directory");
}

TEST_F(WriteUpload, UnwritableUploadIsAWriteErrorAndLeavesNoFile) {
  // Cap the size of files this process may write, so the write fails with
  // EFBIG after creation succeeded.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit capped = old;
  capped.rlim_cur = 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  auto file = write_upload(form("talk.wav", std::string(10000, 'a')));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(file);
  expect_internal_error(file.error(), "Failed to write temp file: File too large");
  EXPECT_TRUE(files().empty());
}

}  // namespace
}  // namespace orvella::handlers
