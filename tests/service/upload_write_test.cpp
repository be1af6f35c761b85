/*
 * Checks the file side of an upload: FormCollector writes a file part's bytes to a temporary file
 * in TMPDIR, and upload_suffix and usable_upload_suffix choose the file's extension from the
 * client's filename. The WriteUpload fixture points TMPDIR at an empty per-process directory, so
 * each test can list exactly what was left on disk. write_upload drives the collector in the order
 * begin part, data with flushes when due, end part, final flush, take_form. Failures are compared
 * as the HTTP responses they map to.
 */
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

#include "src/app/handlers/form_collector.h"
#include "src/app/handlers/upload.h"

namespace orvella::handlers {
namespace {

namespace fs = std::filesystem;
using boost::beast::http::status;

// ".tmp" + 6 letters or digits + suffix.
bool is_temp_name(const fs::path& path, std::string_view suffix) {
  // Example: ".tmpAb12cd.MP3" is 4 + 6 + 4 = 14 characters.
  const std::string name = path.filename().string();
  if (name.size() != 4 + 6 + suffix.size() || !name.starts_with(".tmp") || !name.ends_with(suffix)) return false;
  // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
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

// The extension comes from the last path component, with "/" and "\" both separating components. A
// trailing "/" or "." component is skipped. Everything after the last dot is kept, spaces
// included. With no usable extension (no dot, a leading dot only, ".."), the suffix falls back to
// ".wav".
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
  // Same as PrivateTmpdir in the read tests: the old TMPDIR is saved before the per-process
  // directory is created and set.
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

  // The collector's side of a form with one file part whose content comes
  // in slices of at most `slice` bytes, flushed whenever it is due.
  static Result<ReceivedUpload, http::Response> write_upload(std::string file_name, std::string_view data,
                                                             std::size_t slice = 64 * 1024) {
    FormCollector collector(TRANSCRIBE_FIELDS);
    collector.on_part_begin({std::string(FILE_FIELD), std::move(file_name)});
    for (std::size_t at = 0; at < data.size(); at += slice) {
      collector.on_part_data(data.substr(at, slice));
      // Flushing only when due, as the reader does, exercises the collector's own buffering.
      if (collector.flush_due()) collector.flush();
    }
    collector.on_part_end();
    // After on_part_end, this flush writes the bytes still buffered. take_form follows it.
    collector.flush();
    auto upload = collector.take_form();
    // Intake errors become the HTTP answers the endpoint would send.
    if (!upload) return fail(intake_error_response(upload.error()));
    return std::move(*upload);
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
  // Larger than a flush, so that the file is written in several pieces.
  std::string audio = std::string("RIFF\0\xFF", 6) + std::string(3 * FormCollector::FLUSH_BYTES, 'a');
  // Marks every 4093rd byte with a value from its index, so a misplaced piece changes the content.
  for (std::size_t i = 0; i < audio.size(); i += 4093) audio[i] = static_cast<char>(i);
  {
    auto upload = write_upload("talk.MP3", audio);
    ASSERT_TRUE(upload) << upload.error().body();
    const auto& file = upload->file;
    EXPECT_EQ(file.path().parent_path(), dir_);
    EXPECT_TRUE(is_temp_name(file.path(), ".MP3")) << file.path();
    EXPECT_EQ(contents(file.path()), audio);
    EXPECT_EQ(upload->size, audio.size());
    EXPECT_EQ(files().size(), 1u);
  }
  // Destroying the upload removed its file.
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, SuffixesOfTheEdgeCaseNames) {
  for (const auto& [name, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"archive.tar.gz", ".gz"}, {"notes", ".wav"}, {".hidden", ".wav"}, {"name.", "."}, {"audio.wav", ".wav"}}) {
    // Each upload is destroyed at the end of its iteration, which is why the directory ends up
    // empty.
    auto upload = write_upload(name, "x");
    ASSERT_TRUE(upload) << name;
    EXPECT_TRUE(is_temp_name(upload->file.path(), suffix)) << upload->file.path();
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, EmptyUploadGivesAnEmptyFile) {
  auto upload = write_upload("empty.wav", "");
  ASSERT_TRUE(upload);
  EXPECT_EQ(fs::file_size(upload->file.path()), 0u);
  EXPECT_EQ(upload->size, 0u);
}

// Fifty uploads with the same name stay alive at once. Each has its own path and keeps its own
// content, and clearing them removes every file.
TEST_F(WriteUpload, ConcurrentUploadsNeverShareAFile) {
  std::vector<UploadFile> kept;
  std::set<fs::path> paths;
  for (int i = 0; i < 50; ++i) {
    auto upload = write_upload("same.wav", std::to_string(i));
    ASSERT_TRUE(upload);
    paths.insert(upload->file.path());
    kept.push_back(std::move(upload->file));
  }
  EXPECT_EQ(paths.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(contents(kept[i].path()), std::to_string(i));
  kept.clear();
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, MissingTemporaryDirectoryIsACreateError) {
  ::setenv("TMPDIR", (dir_ / "does-not-exist").c_str(), 1);
  auto upload = write_upload("talk.wav", "x");
  ASSERT_FALSE(upload);
  expect_internal_error(upload.error(), "Failed to create temp file: No such file or directory");
}

TEST_F(WriteUpload, UnwritableUploadIsAWriteErrorAndLeavesNoFile) {
  // Cap the size of files this process may write, so the write fails with
  // EFBIG after creation succeeded.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit capped = old;
  capped.rlim_cur = 4096;
  // SIGXFSZ is ignored so that exceeding the cap fails the write instead of killing the test
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  auto file = write_upload("talk.wav", std::string(10000, 'a'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(file);
  expect_internal_error(file.error(), "Failed to write temp file: File too large");
  // The partly written file was removed.
  EXPECT_TRUE(files().empty());
}

TEST_F(WriteUpload, NamesThatCannotGiveASuffixAreRefusedWithoutAFile) {
  struct Case {
    std::string file_name;
    std::optional<std::string> suffix;  // nullopt: refused
  };
  // A NUL inside the extension is refused, and so is an extension over 200 characters after the
  // dot (201 is refused, 200 is kept). Length or a NUL elsewhere in the name does not matter.
  const Case cases[] = {
      {std::string("talk.w\0av", 9), std::nullopt},
      {std::string("a.\0", 3), std::nullopt},
      {"talk." + std::string(300, 'x'), std::nullopt},
      {"talk." + std::string(201, 'x'), std::nullopt},
      {"talk." + std::string(200, 'x'), "." + std::string(200, 'x')},
      // Only the extension matters: a long name, a NUL before the last dot.
      {std::string(300, 'n') + ".ogg", ".ogg"},
      {std::string("dir\0/talk.ogg", 13), ".ogg"},
      {std::string(300, 'n'), ".wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file_name));
    EXPECT_EQ(usable_upload_suffix(c.file_name), c.suffix);
    // Inside a lambda, a failing ASSERT returns only from the check, so the loop still verifies
    // the empty directory for the case and goes on.
    const auto check = [&] {
      auto upload = write_upload(c.file_name, "RIFF");
      if (c.suffix) {
        ASSERT_TRUE(upload) << upload.error().body();
        EXPECT_TRUE(is_temp_name(upload->file.path(), *c.suffix)) << upload->file.path();
      } else {
        ASSERT_FALSE(upload);
        EXPECT_EQ(upload.error().result(), status::bad_request);
        EXPECT_EQ(nlohmann::json::parse(upload.error().body()),
                  (nlohmann::json{{"error", "Bad Request"}, {"message", UNUSABLE_FILE_NAME_MESSAGE}}));
        EXPECT_TRUE(files().empty());
      }
    };
    check();
    EXPECT_TRUE(files().empty());
  }
}

// The first file part is written to disk before the second begins.
TEST_F(WriteUpload, ALaterFilePartReplacesTheEarlierFile) {
  FormCollector collector(TRANSCRIBE_FIELDS);
  collector.on_part_begin({std::string(FILE_FIELD), std::string("first.wav")});
  collector.on_part_data("first");
  collector.on_part_end();
  collector.flush();
  EXPECT_EQ(files().size(), 1u);
  collector.on_part_begin({std::string(FILE_FIELD), std::string("second.ogg")});
  collector.on_part_data(std::string(FormCollector::FLUSH_BYTES, 's'));
  // A FLUSH_BYTES-sized slice makes a flush due at once, so the second file is on disk before its
  // part ends.
  ASSERT_TRUE(collector.flush_due());
  collector.flush();
  ASSERT_EQ(files().size(), 1u);  // never both on disk
  // The single file is the second one, so the first was removed when the second was written.
  EXPECT_TRUE(is_temp_name(files().front(), ".ogg"));
  collector.on_part_end();
  collector.flush();
  auto upload = collector.take_form();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->form.file_name, "second.ogg");
  // The size counts only the second part's bytes.
  EXPECT_EQ(upload->size, FormCollector::FLUSH_BYTES);
}

}  // namespace
}  // namespace orvella::handlers
