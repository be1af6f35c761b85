/*
 * Checks how the encoder and decoder_joint network files are found in a model directory, and the
 * order in which TdtRecognizer::load reports failures. The search cases create empty files in a
 * scratch directory. They compare the located path, or a Config error whose text ends with the
 * directory path, against the expected result. The load tests build directories from a vocab.txt
 * and copies of the generated test networks, then check the error kind and message. A death test
 * runs in a fresh process to show that a missing network is reported before the runtime library is
 * ever opened.
 */
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "asr/model_tdt.h"
#include "asr_test_support.h"

namespace orvella::asr {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Empty content is enough here, because every search case passes with zero-byte files: only the
// entry names decide what is found.
void touch(const fs::path& path) { test::write_file(path, ""); }

// One directory listing with its expected outcome; `name` becomes the test-name suffix through
// kName.
struct SearchCase {
  const char* name;
  std::vector<std::string> files;  // entries in the directory
  std::optional<std::string> found;  // expected file name; nullopt: not found
};

class EncoderSearch : public ::testing::TestWithParam<SearchCase> {};
class DecoderJointSearch : public ::testing::TestWithParam<SearchCase> {};

// Creates each listed entry, then runs the locator. On an expected hit, the full path must equal
// the directory joined with the expected name. Otherwise the error must be Config, with text
// "Config error: " + not_found_text + directory, so each not_found_text carries its own trailing
// space.
void check_search(const SearchCase& c, Result<fs::path, AsrError> (*locate)(const fs::path&),
                  const std::string& not_found_text) {
  ScratchDir dir;
  for (const auto& f : c.files) touch(dir / f);
  auto found = locate(dir.path());
  if (c.found) {
    ASSERT_TRUE(found) << to_string(found.error());
    EXPECT_EQ(*found, dir / *c.found);
  } else {
    // The streamed path is only evaluated when the assertion fails, that is when a path was found,
    // so dereferencing it is valid there.
    ASSERT_FALSE(found) << *found;
    EXPECT_TRUE(found.error().is<AsrError::Config>());
    EXPECT_EQ(to_string(found.error()), "Config error: " + not_found_text + dir.path().string());
  }
}

TEST_P(EncoderSearch, FindsTheFirstNameThenTheListing) {
  check_search(GetParam(), locate_encoder, "No encoder model found in ");
}
TEST_P(DecoderJointSearch, FindsTheFirstNameThenTheListing) {
  check_search(GetParam(), locate_decoder_joint, "No decoder_joint model found in ");
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so every case name
// is written with underscores.
const auto kName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(
    Names, EncoderSearch,
    ::testing::Values(
        SearchCase{"standard_name_first", {"encoder.onnx", "encoder-model.int8.onnx", "encoder-model.onnx"},
                   "encoder-model.onnx"},
        SearchCase{"short_name_second", {"encoder-model.int8.onnx", "encoder.onnx"}, "encoder.onnx"},
        SearchCase{"fp16_before_int8", {"encoder-model.int8.onnx", "encoder-model.fp16.onnx"},
                   "encoder-model.fp16.onnx"},
        SearchCase{"listing_fallback", {"encoder-fast.onnx", "decoder_joint-x.onnx"}, "encoder-fast.onnx"},
        SearchCase{"listing_needs_prefix_and_suffix",
                   {"Encoder.onnx", "my-encoder.onnx", "encoder.onnx.bak", "encoder-model.ort"}, std::nullopt},
        SearchCase{"listing_skips_names_that_are_not_utf8", {"encoder\xFF.onnx"}, std::nullopt},
        SearchCase{"empty_directory", {}, std::nullopt}),
    kName);

// decoder_joint-model.onnx ranks first, its fp16 and int8 forms rank above decoder_joint.onnx, and
// decoder_joint.onnx ranks above decoder-model.onnx. decoder-model.onnx is taken only by that
// exact name; the listing fallback never accepts a name starting with "decoder-" or a bare
// "decoder.onnx".
INSTANTIATE_TEST_SUITE_P(
    Names, DecoderJointSearch,
    ::testing::Values(
        SearchCase{"standard_name_first", {"decoder_joint.onnx", "decoder_joint-model.onnx"},
                   "decoder_joint-model.onnx"},
        SearchCase{"quantised_before_short_name",
                   {"decoder_joint.onnx", "decoder_joint-model.int8.onnx", "decoder_joint-model.fp16.onnx"},
                   "decoder_joint-model.fp16.onnx"},
        SearchCase{"short_name_before_decoder_model", {"decoder-model.onnx", "decoder_joint.onnx"},
                   "decoder_joint.onnx"},
        SearchCase{"decoder_model_by_name_only", {"decoder-model.onnx"}, "decoder-model.onnx"},
        SearchCase{"listing_fallback", {"encoder-fast.onnx", "decoder_joint-x.onnx"}, "decoder_joint-x.onnx"},
        SearchCase{"listing_does_not_take_decoder_names", {"decoder-model-x.onnx", "decoder.onnx"}, std::nullopt}),
    kName);

// A directory named like a model is returned as well, so the search checks names and existence,
// not whether the entry is a regular file.
TEST(EncoderSearchListing, ADirectoryEntryCountsToo) {
  ScratchDir dir;
  fs::create_directory(dir / "encoder.onnx");
  auto found = locate_encoder(dir.path());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "encoder.onnx");
}

// A regular file and a path that does not exist both produce the same "must be a directory"
// message, so this check runs before anything inside the directory is read.
TEST(RecognizerLoad, PathThatIsAFileIsRefusedFirst) {
  ScratchDir dir;
  touch(dir / "model");
  auto loaded = TdtRecognizer::load(dir / "model");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_string(loaded.error()), "Config error: TDT model path must be a directory: " + (dir / "model").string());

  auto missing = TdtRecognizer::load(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(to_string(missing.error()),
            "Config error: TDT model path must be a directory: " + (dir / "absent").string());
}

// The vocabulary is required even when both networks are present; its absence is reported with the
// directory path.
TEST(RecognizerLoad, DirectoryWithoutVocabularyIsRefusedEvenWithBothNetworks) {
  ScratchDir dir;
  fs::copy_file(test::test_model_dir() / "encoder-model.onnx", dir / "encoder-model.onnx");
  fs::copy_file(test::test_model_dir() / "decoder_joint-model.onnx", dir / "decoder_joint-model.onnx");
  auto loaded = TdtRecognizer::load(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(to_string(loaded.error()), "Config error: vocab.txt not found in " + dir.path().string());
}

// The first case has neither network yet reports the vocabulary error, so vocab.txt is parsed
// before any network search. The next two cases show the encoder is looked for before
// decoder_joint. Only prefixes are compared, because the messages go on with a detail or the
// directory path.
TEST(RecognizerLoad, FailuresComeInLoadingOrder) {
  const struct {
    const char* vocab;
    bool encoder, decoder_joint;
    std::string error_prefix;
  } cases[] = {
      {"x -1\n", false, false, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a 0\n", false, true, "Config error: No encoder model found in "},
      {"a 0\n", true, false, "Config error: No decoder_joint model found in "},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    test::write_file(dir / "vocab.txt", c.vocab);
    if (c.encoder) touch(dir / "encoder-model.onnx");
    if (c.decoder_joint) touch(dir / "decoder_joint-model.onnx");
    auto loaded = TdtRecognizer::load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(to_string(loaded.error()).starts_with(c.error_prefix)) << to_string(loaded.error());
  }
}

// A file with the right name but non-model content passes the search and fails inside the runtime.
// It yields a Runtime error, not a Config one.
TEST(RecognizerLoad, UnreadableModelFileIsARuntimeError) {
  ScratchDir dir;
  test::write_file(dir / "vocab.txt", "a 0\n");
  test::write_file(dir / "encoder-model.onnx", "not a model");
  fs::copy_file(test::test_model_dir() / "decoder_joint-model.onnx", dir / "decoder_joint-model.onnx");
  auto loaded = TdtRecognizer::load(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().is<AsrError::Runtime>()) << to_string(loaded.error());
  EXPECT_TRUE(to_string(loaded.error()).starts_with("ONNX Runtime error: "));
}

TEST(RecognizerLoad, GeneratedModelDirectoryLoads) {
  // The settings are intra-op threads, inter-op threads and provider. The generated vocabulary has
  // 6 entries with "<blk>" at id 5, and the preprocessor uses 128 mel bins.
  auto loaded = TdtRecognizer::load(test::test_model_dir(), SessionSettings{2, 1, ExecutionProvider::Cpu});
  ASSERT_TRUE(loaded) << to_string(loaded.error());
  EXPECT_EQ(loaded->vocab_size(), 6u);
  EXPECT_EQ(loaded->vocabulary().text(5), "<blk>");
  EXPECT_EQ(loaded->model_directory(), test::test_model_dir());
  EXPECT_EQ(loaded->preprocessor().mel_bins, 128u);
}

TEST(RecognizerLoad, LargestIdSetsTheVocabularySize) {
  ScratchDir dir;
  test::assemble_model_dir(dir.path(), test::test_model_dir() / "encoder-model.onnx",
                           test::test_model_dir() / "decoder_joint-model.onnx");
  // Ids 3 and 8192 with nothing between them give a size of 8192 + 1 = 8193: the size follows the
  // largest id, not the line count, and gaps are allowed.
  test::write_file(dir / "vocab.txt", "\xE2\x96\x81the 3\n<blk> 8192\n");
  auto loaded = TdtRecognizer::load(dir.path());
  ASSERT_TRUE(loaded) << to_string(loaded.error());
  EXPECT_EQ(loaded->vocab_size(), 8193u);
}

// Runs in a fresh process (re-executed test binary), so the runtime has not
// been opened yet; the runtime library is pointed at a file that is missing.
TEST(RecognizerLoadDeathTest, MissingModelFileIsReportedBeforeTheRuntimeIsOpened) {
  // Tests earlier in this binary have already opened the runtime, so a forked child would inherit
  // it. The "threadsafe" style re-executes the binary, which guarantees the runtime is unopened
  // when ORT_DYLIB_PATH is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so", 1);
        const int status = [] {
          ScratchDir dir;
          test::write_file(dir / "vocab.txt", "a 0\n");
          fs::copy_file(test::test_model_dir() / "encoder-model.onnx", dir / "encoder-model.onnx");
          // Only the encoder is present, so this load must stop at the decoder_joint search with
          // the Config error, without touching the runtime.
          auto without_joint = TdtRecognizer::load(dir.path());
          const bool config_error =
              !without_joint && to_string(without_joint.error()) ==
                                    "Config error: No decoder_joint model found in " + dir.path().string();
          // With both files present the same load reaches the runtime, which
          // cannot be opened: the error above came before it was asked.
          fs::copy_file(test::test_model_dir() / "decoder_joint-model.onnx", dir / "decoder_joint-model.onnx");
          auto complete = TdtRecognizer::load(dir.path());
          // The runtime can only fail to open if the load got past the file checks, which confirms
          // that the earlier Config error was produced without opening it.
          const bool runtime_refused =
              !complete && complete.error().is<AsrError::Runtime>() &&
              to_string(complete.error()).find("Failed to load ONNX Runtime dylib") != std::string::npos;
          // Both outcomes fold into one exit code, because the child can report nothing else back;
          // EXPECT_EXIT checks for 0 and accepts any stderr through the empty pattern.
          return config_error && runtime_refused ? 0 : 1;
        }();
        std::exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvella::asr
