/*
 * Checks that read_upload turns a multipart body into the received form or into the HTTP answer
 * for its failure, whatever the reads look like. ScriptedBody plays the client: it hands out fixed
 * bytes in reads of a chosen size, then ends or fails once. read() runs read_upload to completion
 * on its own io_context and BlockingPool, and maps an IntakeError through intake_error_response so
 * every test compares responses. The form builders assemble bodies around BOUNDARY, and the table
 * cases are each replayed at four chunk sizes so that delimiters and headers fall across read
 * edges.
 */
#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/http/blocking_pool.h"
#include "src/app/handlers/upload.h"

namespace orvella::handlers {
namespace {

using boost::beast::http::field;
using boost::beast::http::status;

// Delivers a body as scripted: the given bytes in reads of at most
// `chunk_size`, then either the end of the body or an error.
class ScriptedBody final : public http::BodySource {
 public:
  // An empty `error` means the body ends cleanly once every byte has been handed out.
  ScriptedBody(std::string bytes, std::size_t chunk_size, std::optional<std::string> error)
      : bytes_(std::move(bytes)), chunk_size_(chunk_size), error_(std::move(error)) {}

  // Each call copies what it can. Only when the bytes are exhausted does it report the scripted
  // error, once, or the end, as a count of 0. A later call flags a test failure, so each test also
  // checks that the reader stops after the end or an error.
  boost::asio::awaitable<Result<std::size_t, std::string>> read_some(std::span<char> buffer) override {
    if (failed_) ADD_FAILURE() << "read again after an error";
    if (ended_) ADD_FAILURE() << "read again after the end";
    // The remaining count never underflows, because `offset_` only grows by an `n` bounded by it.
    // Example: 10 bytes, chunk 7, buffer 64 give reads of 7, then 3, then the end.
    const std::size_t n = std::min({buffer.size(), chunk_size_, bytes_.size() - offset_});
    if (n > 0) {
      std::memcpy(buffer.data(), bytes_.data() + offset_, n);
      offset_ += n;
      co_return n;
    }
    // The error only comes after all scripted bytes, so it models a connection that fails right
    // after the given body.
    if (error_) {
      failed_ = true;
      co_return fail(*error_);
    }
    ended_ = true;
    co_return std::size_t{0};
  }

  // How far the reader got, to check it stopped without draining the rest of the body.
  std::size_t consumed() const { return offset_; }
  // The scripted error stands for a client that stopped sending.
  void error_is_timeout() { error_is_timeout_ = true; }
  // True only once the error has been delivered and error_is_timeout() was called, so a clean end
  // never counts as a timeout.
  bool timed_out() const noexcept override { return failed_ && error_is_timeout_; }

 private:
  std::string bytes_;
  std::size_t chunk_size_;
  std::optional<std::string> error_;
  std::size_t offset_ = 0;
  bool failed_ = false;
  bool ended_ = false;
  bool error_is_timeout_ = false;
};

// Every form is built with this boundary, and it is also the boundary handed to read_upload.
constexpr std::string_view BOUNDARY = "----orvella7MA4YWxk";

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The form, or the native answer to the intake's failure.
Result<ReceivedUpload, http::Response> read(ScriptedBody& body, std::span<const std::string_view> fields,
                                           std::uint64_t max_body_bytes = 0) {
  // A fresh io_context and pool per call. io.run() returns once the coroutine finishes, so `out`
  // is set before it is dereferenced.
  boost::asio::io_context io;
  http::BlockingPool pool;
  std::optional<Result<ReceivedUpload, IntakeError>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await read_upload(body, BOUNDARY, fields, pool, max_body_bytes));
      },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler lets an exception thrown inside read_upload
        // escape io.run() and fail the test.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (!*out) return fail(intake_error_response(out->error()));
  return std::move(**out);
}

// Form building blocks.
std::string part(std::string_view disposition, std::string_view content) {
  // Each part ends with the "\r\n" that precedes the next delimiter. Example: field("a", "b")
  // gives "--" BOUNDARY "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n".
  return fmt::format("--{}\r\nContent-Disposition: form-data; {}\r\n\r\n{}\r\n", BOUNDARY, disposition, content);
}
std::string file_part(std::string_view filename, std::string_view content) {
  return part(fmt::format(R"(name="file"; filename="{}")", filename), content);
}
std::string field(std::string_view name, std::string_view value) {
  return part(fmt::format(R"(name="{}")", name), value);
}
// The closing delimiter, with the trailing "--" that ends the form.
std::string close() { return fmt::format("--{}--\r\n", BOUNDARY); }
// Ends the part before it (whose content ends at the "\r\n" that part() adds)
// without starting or closing anything.
std::string delimiter_only() { return fmt::format("--{}", BOUNDARY); }
// Drops the last `n` characters, which cuts a body inside a part.
std::string without_last(std::string text, std::size_t n) { return text.substr(0, text.size() - n); }

// The expected outcome of a successful read. Options left out default to false.
struct Form {
  std::string file_name;
  std::string data;
  bool persist_model = false;
  bool word_timestamps = false;
  bool force_sequential = false;
  bool word_speakers = false;
};

struct IntakeCase {
  std::string label;
  std::string body;
  std::variant<Form, std::string> expected;  // the form read, or the 400 message
  std::optional<std::string> read_error = std::nullopt;  // the connection fails after the body
  // Which names the endpoint recognises. With DIARIZE_FIELDS, only persist_model of the three
  // options is picked up in the option_outside_endpoint_fields case.
  std::span<const std::string_view> fields = INFERENCE_FIELDS;
};

// The file content contains "\r\n\r\n" and a "--" line that is not the boundary, so a parser that
// splits on those instead of the full delimiter corrupts it.
const std::string AUDIO = "RIFF\x01\x02\r\n\r\n--not the boundary\r\n-";

// The rule these cases pin down: a body that ends or breaks before the file part is complete is
// refused. One that ends, breaks or turns malformed after it still yields the form, with the
// options from complete parts only. A nameless part, a part named "File" and unknown names are
// skipped, a missing filename becomes "audio.wav", and for repeated parts the last one wins.
std::vector<IntakeCase> intake_cases() {
  const std::string file = file_part("talk.wav", AUDIO);
  return {
      {"file_only", file + close(), Form{"talk.wav", AUDIO}},
      {"file_name_kept_as_sent", file_part("recordings/2024/talk.MP3", "x") + close(),
       Form{"recordings/2024/talk.MP3", "x"}},
      {"no_file_name", part(R"(name="file")", AUDIO) + close(), Form{"audio.wav", AUDIO}},
      {"empty_file_part", file_part("empty.wav", "") + close(), Form{"empty.wav", ""}},
      {"options_before_and_after_file",
       field("persist_model", "TRUE") + file + field("word_timestamps", "Yes") + field("force_sequential", "on") +
           close(),
       Form{"talk.wav", AUDIO, true, true, true}},
      {"word_speakers_option", file + field("word_speakers", "true") + close(),
       Form{"talk.wav", AUDIO, false, false, false, true}},
      {"later_option_part_decides",
       field("persist_model", "1") + file + field("persist_model", "no") + close(), Form{"talk.wav", AUDIO}},
      {"two_file_parts_last_wins", file + file_part("second.ogg", "second") + close(), Form{"second.ogg", "second"}},
      {"unrecognised_fields_skipped",
       field("model", "large") + part(R"(name="File"; filename="a.wav")", "no") + file +
           part(R"(filename="anonymous.wav")", "no") + close(),
       Form{"talk.wav", AUDIO}},
      {"option_outside_endpoint_fields", field("word_timestamps", "true") + field("force_sequential", "true") + file +
                                             field("persist_model", "true") + close(),
       Form{"talk.wav", AUDIO, true}, std::nullopt, DIARIZE_FIELDS},
      {"preamble_and_epilogue", "preamble\r\n" + file + close() + "epilogue", Form{"talk.wav", AUDIO}},
      {"options_only", field("persist_model", "true") + field("word_timestamps", "true") + close(),
       std::string("No file provided")},
      {"empty_form", close(), std::string("No file provided")},
      {"empty_body", "", std::string("No file provided")},
      {"not_a_form_at_all", "{\"file\":\"x\"}", std::string("No file provided")},
      {"cut_inside_file_part", without_last(file, 5),
       std::string("Failed to read file: multipart body ended before its closing boundary")},
      {"cut_at_end_of_file_content", file,
       std::string("Failed to read file: multipart body ended before its closing boundary")},
      {"connection_lost_inside_file_part", without_last(file, 5),
       std::string("Failed to read file: Connection reset by peer"), std::string("Connection reset by peer")},
      {"cut_inside_later_file_part", file + without_last(file_part("second.ogg", "second"), 3),
       std::string("Failed to read file: multipart body ended before its closing boundary")},
      {"cut_after_file_part", field("persist_model", "true") + file + delimiter_only(), Form{"talk.wav", AUDIO, true}},
      {"cut_inside_option_after_file",
       field("persist_model", "true") + file + without_last(field("persist_model", "false"), 4),
       Form{"talk.wav", AUDIO, true}},
      {"connection_lost_after_file_part", file + field("word_timestamps", "true") + delimiter_only(),
       Form{"talk.wav", AUDIO, false, true}, std::string("Connection reset by peer")},
      {"malformed_after_file_part", file + delimiter_only() + "\r\nbroken header\r\n\r\nx\r\n" + close(),
       Form{"talk.wav", AUDIO}},
      {"garbage_delimiter_after_file_part", file + delimiter_only() + "XX\r\n" + field("word_timestamps", "1"),
       Form{"talk.wav", AUDIO}},
  };
}

class ReadUpload : public testing::TestWithParam<IntakeCase> {};

// The intake's 400s are JSON with a fixed "Bad Request" reason and the case's message.
void expect_bad_request(const http::Response& response, std::string_view message) {
  EXPECT_EQ(response.result(), status::bad_request);
  EXPECT_EQ(response[field::content_type], "application/json");
  const auto body = nlohmann::json::parse(response.body());
  EXPECT_EQ(body, (nlohmann::json{{"error", "Bad Request"}, {"message", message}}));
}

TEST_P(ReadUpload, GivesTheFormOrTheAnswerWhateverTheChunking) {
  const IntakeCase& c = GetParam();
  // 1 << 30 lets each read fill the reader's whole buffer, 1 splits every delimiter and header
  // byte by byte, and 7 and 64 put the cuts at varied offsets.
  for (std::size_t chunk_size : {std::size_t{1} << 30, std::size_t{1}, std::size_t{7}, std::size_t{64}}) {
    SCOPED_TRACE(testing::Message() << "chunk size " << chunk_size);
    // A new body each round, since a ScriptedBody is used up by one read and flags any read past
    // its end.
    ScriptedBody body(c.body, chunk_size, c.read_error);
    auto result = read(body, c.fields);
    if (const auto* form = std::get_if<Form>(&c.expected)) {
      // On an unexpected failure, the response body explains why.
      ASSERT_TRUE(result) << result.error().body();
      EXPECT_EQ(result->form.file_name, form->file_name);
      // The upload is checked by reading back the file on disk, not only by its recorded size.
      EXPECT_EQ(contents(result->file.path()), form->data);
      EXPECT_EQ(result->size, form->data.size());
      EXPECT_EQ(result->form.persist_model, form->persist_model);
      EXPECT_EQ(result->form.word_timestamps, form->word_timestamps);
      EXPECT_EQ(result->form.force_sequential, form->force_sequential);
      EXPECT_EQ(result->form.word_speakers, form->word_speakers);
      EXPECT_TRUE(result->form.text_fields.empty());  // no endpoint list here names a text field
    } else {
      ASSERT_FALSE(result) << "read a form";
      expect_bad_request(result.error(), std::get<std::string>(c.expected));
    }
  }
}

// Each case's label becomes its test name, so labels must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Intake, ReadUpload, testing::ValuesIn(intake_cases()),
                         [](const testing::TestParamInfo<IntakeCase>& info) { return info.param.label; });

struct OptionCase {
  std::string value;
  bool yes;
};

class YesNoOption : public testing::TestWithParam<OptionCase> {};

// The option is read through a whole form in 3-byte reads and also through is_yes directly, and
// both must agree with the table.
TEST_P(YesNoOption, IsTrueOnlyForTheYesWords) {
  ScriptedBody body(field("persist_model", GetParam().value) + file_part("a.wav", "x") + close(), 3, std::nullopt);
  auto form = read(body, TRANSCRIBE_FIELDS);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->form.persist_model, GetParam().yes);
  EXPECT_EQ(is_yes(GetParam().value), GetParam().yes);
}

// Only "true", "yes", "on" and "1" in any letter case count as yes. Surrounding spaces, a trailing
// CRLF, extra characters, non-ASCII bytes and a 100000-space tail all count as no.
INSTANTIATE_TEST_SUITE_P(Spellings, YesNoOption,
                         testing::Values(OptionCase{"TRUE", true}, OptionCase{"Yes", true}, OptionCase{"on", true},
                                         OptionCase{"1", true}, OptionCase{"tRuE", true}, OptionCase{"ON", true},
                                         OptionCase{"false", false}, OptionCase{"no", false},
                                         OptionCase{"", false}, OptionCase{" true", false},
                                         OptionCase{"true ", false}, OptionCase{"0", false},
                                         OptionCase{"truex", false}, OptionCase{"yes\r\n", false},
                                         OptionCase{"tru\xC3\xA9", false}, OptionCase{"\xFF\xFE", false},
                                         OptionCase{"true" + std::string(100000, ' '), false}));

TEST(ReadUpload, LargeFileArrivesWhole) {
  // The extra 17 bytes keep the size off any multiple of the 100000-byte reads.
  std::string audio(3 * 1024 * 1024 + 17, '\0');
  // A pattern computed from each index, so dropped, repeated or shifted bytes change the content.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>((i * 2654435761u) >> 13);
  ScriptedBody body(file_part("big.flac", audio) + field("word_timestamps", "true") + close(), 100000, std::nullopt);
  auto form = read(body, TRANSCRIBE_FIELDS);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->size, audio.size());
  // == inside EXPECT_TRUE keeps a failure from printing both 3 MiB strings.
  EXPECT_TRUE(contents(form->file.path()) == audio);
  EXPECT_TRUE(form->form.word_timestamps);
}

TEST(ReadUpload, StopsReadingAtTheClosingDelimiter) {
  const std::string form = file_part("a.wav", "x") + close();
  // A megabyte of epilogue follows the closing delimiter. Reading less than one extra 1024-byte
  // read past the form shows the reader stops there.
  ScriptedBody body(form + std::string(1 << 20, 'e'), 1024, std::nullopt);
  ASSERT_TRUE(read(body, TRANSCRIBE_FIELDS));
  EXPECT_LT(body.consumed(), form.size() + 1024);
}

// Points TMPDIR at a private, empty directory for the test's duration.
class PrivateTmpdir {
 public:
  // The path comes from temp_directory_path before TMPDIR is changed, and it is keyed by the
  // process id. Leftovers from an earlier run are removed first, so empty() only sees this test's
  // files.
  PrivateTmpdir() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    dir_ = std::filesystem::temp_directory_path() / ("orvella-read-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  // Restores the previous TMPDIR, or unsets it if there was none.
  ~PrivateTmpdir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }
  bool empty() const { return std::filesystem::is_empty(dir_); }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

void expect_error(const http::Response& response, status code, std::string_view reason, std::string_view message) {
  EXPECT_EQ(response.result(), code);
  EXPECT_EQ(nlohmann::json::parse(response.body()), (nlohmann::json{{"error", reason}, {"message", message}}));
}

// A form of about 3 MiB against a 1 MiB limit.
TEST(ReadUpload, BodyOverTheLimitIs413AndLeavesNoFile) {
  PrivateTmpdir tmp;
  const std::string form = file_part("big.wav", std::string(3 * 1024 * 1024, 'a')) + close();
  {
    ScriptedBody body(form, 100000, std::nullopt);
    auto result = read(body, TRANSCRIBE_FIELDS, 1024 * 1024);
    ASSERT_FALSE(result);
    expect_error(result.error(), status::payload_too_large, "Payload Too Large",
                 "Upload larger than the limit of 1048576 bytes");
    // Reading stops within one 100000-byte read of the limit.
    EXPECT_FALSE(result.error().keep_alive());  // the rest of the body stays unread
    EXPECT_LT(body.consumed(), 1024 * 1024 + 100000 + 1);
  }
  // The failed result is gone by now, and nothing of the partly received file is left in the
  // directory.
  EXPECT_TRUE(tmp.empty());
  ScriptedBody exact(form, 100000, std::nullopt);
  // A limit equal to the body size is accepted, so the limit is inclusive. The result is a
  // temporary, and its file is gone after this line.
  EXPECT_TRUE(read(exact, TRANSCRIBE_FIELDS, form.size()));
  EXPECT_TRUE(tmp.empty());
}

TEST(ReadUpload, StalledBodyIs408AndLeavesNoFile) {
  PrivateTmpdir tmp;
  const std::string message = "no request data received for 60 seconds";
  // Stalls inside the file part (with some of it on disk already), and after it.
  const std::string file = file_part("talk.wav", std::string(3 * 1024 * 1024, 'a'));
  // The first body stalls 1000 bytes before the file part ends. The second has a complete file
  // part and option but no closing delimiter. Unlike the plain connection loss after the file part
  // in the table, a timeout there is still refused.
  for (const std::string& sent : {without_last(file, 1000), file + field("persist_model", "true")}) {
    ScriptedBody body(sent, 100000, message);
    // Without this, the same error would not count as a timeout, and the 408 below is expected
    // only for one.
    body.error_is_timeout();
    auto result = read(body, TRANSCRIBE_FIELDS);
    ASSERT_FALSE(result);
    expect_error(result.error(), status::request_timeout, "Request Timeout", message);
    EXPECT_TRUE(tmp.empty());
  }
}


TEST(ReadUpload, TextFieldsAreKeptInOrderAndBounded) {
  // "language" is sent but not listed, so it is dropped.
  constexpr std::array<std::string_view, 4> fields = {FILE_FIELD, "model", "response_format", "tags[]"};
  std::string form = field("model", "whisper-1") + file_part("a.wav", "x") + field("tags[]", "one") +
                     field("tags[]", "two") + field("response_format", std::string(MAX_TEXT_FIELD_BYTES + 1, 'v')) +
                     field("language", "en");
  // Adds MAX_TEXT_FIELDS more parts on top of the four listed ones, so the cap must cut the tail.
  for (std::size_t i = 0; i < MAX_TEXT_FIELDS; ++i) form += field("tags[]", "more");
  form += close();
  for (std::size_t chunk_size : {std::size_t{1} << 30, std::size_t{1}, std::size_t{5}}) {
    SCOPED_TRACE(testing::Message() << "chunk size " << chunk_size);
    ScriptedBody body(form, chunk_size, std::nullopt);
    auto read_form = read(body, fields);
    ASSERT_TRUE(read_form) << read_form.error().body();
    const auto& texts = read_form->form.text_fields;
    // Kept in arrival order: model, the two tags[], response_format, then only as many "more" as
    // fit under the cap.
    ASSERT_EQ(texts.size(), MAX_TEXT_FIELDS);
    EXPECT_EQ(texts[0].name, "model");
    EXPECT_EQ(texts[0].value, "whisper-1");
    EXPECT_FALSE(texts[0].truncated);
    EXPECT_EQ(texts[1].value, "one");
    EXPECT_EQ(texts[2].value, "two");
    EXPECT_EQ(texts[3].name, "response_format");
    // An overlong value keeps its first MAX_TEXT_FIELD_BYTES bytes and is marked truncated instead
    // of being refused.
    EXPECT_EQ(texts[3].value, std::string(MAX_TEXT_FIELD_BYTES, 'v'));
    EXPECT_TRUE(texts[3].truncated);
    for (std::size_t i = 4; i < texts.size(); ++i) EXPECT_EQ(texts[i].value, "more") << i;
  }
}

TEST(ReadUpload, TextPartCutOffIsLeftOut) {
  constexpr std::array<std::string_view, 2> fields = {FILE_FIELD, "model"};
  // The second "model" part lacks its last 2 bytes and there is no closing delimiter. Only the
  // complete first value is kept, and the form is still read because the file part is whole.
  ScriptedBody body(field("model", "kept") + file_part("a.wav", "x") + without_last(field("model", "cut"), 2), 3,
                    std::nullopt);
  auto form = read(body, fields);
  ASSERT_TRUE(form) << form.error().body();
  ASSERT_EQ(form->form.text_fields.size(), 1u);
  EXPECT_EQ(form->form.text_fields[0].value, "kept");
}

TEST(UploadBoundary, RefusesRequestsThatAreNotMultipartForms) {
  // A non-multipart type, no Content-Type, multipart/form-data without a boundary, and another
  // multipart subtype are all refused.
  for (std::string_view content_type : {"application/json", "", "multipart/form-data", "multipart/mixed; boundary=x"}) {
    http::RequestHead head{boost::beast::http::verb::post, "/transcribe", "/transcribe", 11, {}};
    if (!content_type.empty()) head.headers.set(field::content_type, content_type);
    auto boundary = upload_boundary(head);
    ASSERT_FALSE(boundary) << content_type;
    const http::Response response = intake_error_response(boundary.error());
    EXPECT_EQ(response.result(), status::bad_request);
    // Unlike the intake's JSON errors, this refusal is plain text.
    EXPECT_EQ(response[field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), "Invalid `boundary` for `multipart/form-data` request");
  }
  http::RequestHead head{boost::beast::http::verb::post, "/transcribe", "/transcribe", 11, {}};
  // A quoted boundary is unquoted, and its inner space is kept.
  head.headers.set(field::content_type, "multipart/form-data; boundary=\"abc def\"");
  auto boundary = upload_boundary(head);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(*boundary, "abc def");
}

}  // namespace
}  // namespace orvella::handlers
