/*
 * Tests the streaming multipart/form-data parser and the extraction of a boundary from a
 * Content-Type value. A recording sink turns the begin, data and end callbacks into Part values
 * and checks that they arrive in a valid order. parse_split feeds a body in pieces and then calls
 * finish, keeping the parts, the first error and whether the parser stopped inside a part.
 * expect_split_independent compares that outcome, over many ways of cutting the body, against a
 * single feed. So every well-formed and malformed body here also checks that results don't depend
 * on how the input arrives.
 */
#include "src/http/multipart.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvella::http {
namespace {

// One part as the sink saw it. ended becomes true only on on_part_end. The defaulted == lets whole
// outcomes be compared field by field.
struct Part {
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::string data;
  bool ended = false;

  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  std::optional<FormError> error;  // from feed or finish
  // Read from in_part() after the last feed or finish, even when an error stopped parsing.
  bool ended_in_part = false;

  bool operator==(const Outcome&) const = default;
};

class RecordingSink : public PartSink {
 public:
  std::vector<Part> parts;

  void on_part_begin(const PartHeaders& headers) override {
    // A new part may begin only after the previous one ended, so interleaved or missing end
    // callbacks fail the test.
    EXPECT_TRUE(parts.empty() || parts.back().ended) << "part began inside a part";
    parts.push_back({headers.name, headers.filename, {}, false});
  }
  void on_part_data(std::string_view bytes) override {
    ASSERT_FALSE(parts.empty());
    EXPECT_FALSE(parts.back().ended);
    // Zero-length data slices count as failures. Splitting a body near a delimiter is where the
    // parser would be most likely to produce them.
    EXPECT_FALSE(bytes.empty()) << "empty data slice";
    parts.back().data += bytes;
  }
  void on_part_end() override {
    ASSERT_FALSE(parts.empty());
    EXPECT_FALSE(parts.back().ended);
    parts.back().ended = true;
  }
};

// Feeds `body` cut at the given offsets (ascending), then ends it.
Outcome parse_split(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
  FormParser parser(boundary);
  RecordingSink sink;
  Outcome outcome;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    // After the first error the remaining pieces are skipped and finish is never called, so the
    // error recorded is always the first one.
    if (outcome.error) return;
    // Cuts must be ascending. An equal pair of cuts feeds an empty piece, which the parser must
    // accept harmlessly.
    if (auto r = parser.feed(body.substr(from, to - from), sink); !r) outcome.error = r.error();
    from = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  // The last piece runs from the final cut to the end. It is empty when the final cut equals the
  // body size.
  feed(body.size());
  if (!outcome.error) {
    if (auto r = parser.finish(); !r) outcome.error = r.error();
  }
  outcome.ended_in_part = parser.in_part();
  outcome.parts = std::move(sink.parts);
  return outcome;
}

Outcome parse_whole(std::string_view boundary, std::string_view body) { return parse_split(boundary, body, {}); }

// Parses the body cut at every single offset, at every pair of offsets
// (for short bodies) and one byte at a time; all must agree with one feed.
void expect_split_independent(std::string_view boundary, std::string_view body) {
  const Outcome whole = parse_whole(boundary, body);
  // Long bodies: every offset near both ends, a sample in between.
  const std::size_t stride = body.size() <= 4096 ? 1 : 97;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    // Offsets within 100 bytes of either end are always tried. For example, in a 10,000-byte body,
    // offsets 0–100 and 9,900–10,000 are all tested, and between them only multiples of 97.
    if (i > 100 && i + 100 < body.size() && i % stride != 0) continue;
    ASSERT_EQ(parse_split(boundary, body, {i}), whole) << "cut at " << i;
  }
  // Pairs grow quadratically, so they are only tried for short bodies. A 200-byte body already
  // gives 201 × 202 / 2 = 20,301 parses. Starting j at i also covers empty pieces.
  if (body.size() <= 200) {
    for (std::size_t i = 0; i <= body.size(); ++i) {
      for (std::size_t j = i; j <= body.size(); ++j) {
        ASSERT_EQ(parse_split(boundary, body, {i, j}), whole) << "cuts at " << i << ", " << j;
      }
    }
  }
  std::vector<std::size_t> every;
  // Cuts at 1 through size − 1 make every piece a single byte.
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  ASSERT_EQ(parse_split(boundary, body, every), whole) << "one byte at a time";
}

// Delimiters in these bodies are "--XyZ", and the closing delimiter is "--XyZ--".
constexpr std::string_view BOUNDARY = "XyZ";

TEST(MultipartParser, ReadsPartsWithTheirNamesFileNamesAndContent) {
  // The file content holds prefixes of the delimiter ("--Xy") and a lone CR. A delimiter counts
  // only after CR LF followed by the full "--XyZ", so all of these stay data. So does the final CR
  // before the closing delimiter.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"persist_model\"\r\n"
      "\r\n"
      "true\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"talk.wav\"\r\n"
      "Content-Type: audio/wav\r\n"
      "\r\n"
      "RIFF\r\n--XyNot a delimiter\r\n-\r\n\r\n--Xy\r"
      "\r\n--XyZ--\r\n";
  const Outcome outcome = parse_whole(BOUNDARY, body);
  ASSERT_FALSE(outcome.error);
  ASSERT_EQ(outcome.parts.size(), 2u);
  // A part with no filename parameter has filename nullopt, not an empty string.
  EXPECT_EQ(outcome.parts[0], (Part{"persist_model", std::nullopt, "true", true}));
  EXPECT_EQ(outcome.parts[1], (Part{"file", "talk.wav", "RIFF\r\n--XyNot a delimiter\r\n-\r\n\r\n--Xy\r", true}));
  expect_split_independent(BOUNDARY, body);
}

TEST(MultipartParser, ContentNearDelimitersIsKept) {
  // The content opens with "--XyZ" directly after the blank line, with no CR LF of its own before
  // it. It is still kept as data.
  const std::string body =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"\r\n"
      "\r\n"
      "--XyZ at line start without CR LF\r\n--Xy\n\r\r\n\r\n-\r\n--X\r"
      "\r\n--XyZ--";
  const Outcome outcome = parse_whole(BOUNDARY, body);
  ASSERT_FALSE(outcome.error);
  ASSERT_EQ(outcome.parts.size(), 1u);
  EXPECT_EQ(outcome.parts[0].data, "--XyZ at line start without CR LF\r\n--Xy\n\r\r\n\r\n-\r\n--X\r");
  expect_split_independent(BOUNDARY, body);
}

TEST(MultipartParser, PreambleEpilogueAndPaddingAreSkipped) {
  // Everything before the first real delimiter is skipped, including "--XyY". Spaces and tabs
  // after a delimiter are accepted before its CR LF. The part with no headers has neither name nor
  // filename. Everything after the closing delimiter is ignored, even a further delimiter and
  // part.
  const std::string body =
      "This is the preamble.\r\n--XyY is not it\r\n"
      "--XyZ \t \r\n"
      "Content-Disposition: form-data; name=a\r\n"
      "\r\n"
      "1"
      "\r\n--XyZ\r\n"
      "\r\n"  // a part without headers
      "anonymous"
      "\r\n--XyZ--  trailing\r\n--XyZ\r\nContent-Disposition: form-data; name=late\r\n\r\nignored";
  const Outcome outcome = parse_whole(BOUNDARY, body);
  ASSERT_FALSE(outcome.error);
  ASSERT_EQ(outcome.parts.size(), 2u);
  EXPECT_EQ(outcome.parts[0], (Part{"a", std::nullopt, "1", true}));
  EXPECT_EQ(outcome.parts[1], (Part{std::nullopt, std::nullopt, "anonymous", true}));
  expect_split_independent(BOUNDARY, body);
}

TEST(MultipartParser, EmptyContentAndEmptyForm) {
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n--XyZ--\r\n";
  const Outcome outcome = parse_whole(BOUNDARY, body);
  ASSERT_FALSE(outcome.error);
  ASSERT_EQ(outcome.parts.size(), 1u);
  // An empty filename is kept as "" and not treated as absent. An empty part still begins and ends
  // but sends no data slice.
  EXPECT_EQ(outcome.parts[0], (Part{"file", "", "", true}));

  // A body with only the closing delimiter is a valid form with no parts.
  const Outcome empty_form = parse_whole(BOUNDARY, "--XyZ--\r\n");
  EXPECT_FALSE(empty_form.error);
  EXPECT_TRUE(empty_form.parts.empty());
}

struct DispositionCase {
  std::string header_line;
  std::optional<std::string> name;
  std::optional<std::string> filename;
};

class MultipartDisposition : public testing::TestWithParam<DispositionCase> {};

TEST_P(MultipartDisposition, NameAndFileNameAreReadAsSent) {
  const auto& c = GetParam();
  const std::string body = "--XyZ\r\n" + c.header_line + "\r\n\r\ndata\r\n--XyZ--";
  const Outcome outcome = parse_whole(BOUNDARY, body);
  ASSERT_FALSE(outcome.error) << to_string(*outcome.error);
  ASSERT_EQ(outcome.parts.size(), 1u);
  EXPECT_EQ(outcome.parts[0].name, c.name);
  EXPECT_EQ(outcome.parts[0].filename, c.filename);
}

// Header and parameter names match without regard to case, and values may be unquoted tokens.
// Backslash escapes only the quote and the backslash, so the Windows path keeps its backslashes.
// Semicolons and spaces inside quotes don't split values. An unterminated quote drops the
// filename, and a repeated name keeps the first. Other headers are ignored, and non-ASCII bytes
// pass through with no conversion.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartDisposition,
    testing::Values(
        DispositionCase{R"(Content-Disposition: form-data; name="file"; filename="a.wav")", "file", "a.wav"},
        DispositionCase{R"(content-disposition: form-data; NAME="file"; FileName="a.wav")", "file", "a.wav"},
        DispositionCase{R"(Content-Disposition: form-data; name=file; filename=a.wav)", "file", "a.wav"},
        DispositionCase{R"(Content-Disposition: form-data; name="file")", "file", std::nullopt},
        DispositionCase{R"(Content-Disposition: form-data; filename="x.mp3")", std::nullopt, "x.mp3"},
        DispositionCase{R"(Content-Disposition: form-data; name="file"; filename="uploads/2024/talk.mp3")", "file",
                        "uploads/2024/talk.mp3"},
        DispositionCase{R"(Content-Disposition: form-data; name="file"; filename="C:\Users\me\talk.mp3")", "file",
                        R"(C:\Users\me\talk.mp3)"},
        DispositionCase{R"(Content-Disposition: form-data; name="file"; filename="say \"hi\"; a\\b.wav")", "file",
                        R"(say "hi"; a\b.wav)"},
        DispositionCase{R"(Content-Disposition: form-data; name="a;b=c"; filename="semi;colon.ogg")", "a;b=c",
                        "semi;colon.ogg"},
        DispositionCase{R"(Content-Disposition: form-data ;name = "file" ; filename= "x y.flac" )", "file",
                        "x y.flac"},
        DispositionCase{R"(Content-Disposition: form-data; name="file"; filename="unterminated)", "file", std::nullopt},
        DispositionCase{R"(Content-Disposition: form-data; name="first"; name="second")", "first", std::nullopt},
        DispositionCase{"X-Other: name=\"file\"", std::nullopt, std::nullopt},
        DispositionCase{"Content-Disposition: form-data; name=\"\xC3\xA9t\xC3\xA9\"; filename=\"\xE9.wav\"",
                        "\xC3\xA9t\xC3\xA9", "\xE9.wav"}));

struct MalformedCase {
  std::string label;
  std::string body;
  FormError error;
  bool ended_in_part;
  // Counted from the parts' ended flags, so a part that began but never ended doesn't count.
  std::size_t complete_parts;  // parts ended before the failure
};

class MultipartMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(MultipartMalformed, FailsWithoutCrashingAtAnySplit) {
  const auto& c = GetParam();
  const Outcome outcome = parse_whole(BOUNDARY, c.body);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, c.error) << to_string(*outcome.error);
  EXPECT_EQ(outcome.ended_in_part, c.ended_in_part);
  std::size_t ended = 0;
  for (const auto& p : outcome.parts) ended += p.ended ? 1 : 0;
  EXPECT_EQ(ended, c.complete_parts);
  expect_split_independent(BOUNDARY, c.body);
}

// One open part with content "abc" and no delimiter after it. The cases below append different
// endings to it.
const std::string FILE_PART = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc";

// cut_after_delimiter: seeing the full delimiter ends the part, so one part is complete and the
// parser is not inside a part, yet the body stops before the line end. garbage_after_delimiter and
// single_dash_close likewise end the part before the bad delimiter line is found. bare_lf_line_end
// fails on the delimiter line, before any header is read. In headers_too_large, the line is
// MAX_PART_HEADER_BYTES plus the 7 bytes of "X-Big: ".
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartMalformed,
    testing::Values(
        MalformedCase{"empty_body", "", FormError::UnexpectedEnd, false, 0},
        MalformedCase{"no_delimiter", "just some text\r\n", FormError::UnexpectedEnd, false, 0},
        MalformedCase{"cut_in_content", FILE_PART, FormError::UnexpectedEnd, true, 0},
        MalformedCase{"cut_in_delimiter", FILE_PART + "\r\n--Xy", FormError::UnexpectedEnd, true, 0},
        MalformedCase{"cut_after_delimiter", FILE_PART + "\r\n--XyZ", FormError::UnexpectedEnd, false, 1},
        MalformedCase{"cut_in_headers", "--XyZ\r\nContent-Disposition: form", FormError::UnexpectedEnd, false, 0},
        MalformedCase{"garbage_after_delimiter", FILE_PART + "\r\n--XyZZ\r\n", FormError::BadDelimiterLine, false, 1},
        MalformedCase{"single_dash_close", FILE_PART + "\r\n--XyZ-\r\n", FormError::BadDelimiterLine, false, 1},
        MalformedCase{"bare_cr_after_delimiter", "--XyZ\rX", FormError::BadDelimiterLine, false, 0},
        MalformedCase{"bare_lf_line_end", "--XyZ\nContent-Disposition: form-data\n\n", FormError::BadDelimiterLine,
                      false, 0},
        MalformedCase{"header_without_colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
                      FormError::BadPartHeader, false, 0},
        MalformedCase{"folded_header", "--XyZ\r\nContent-Disposition: form-data;\r\n name=file\r\n\r\nx\r\n--XyZ--",
                      FormError::BadPartHeader, false, 0},
        MalformedCase{"header_with_bare_lf", "--XyZ\r\nA: b\nC: d\r\n\r\nx\r\n--XyZ--", FormError::BadPartHeader,
                      false, 0},
        MalformedCase{"headers_too_large",
                      "--XyZ\r\nX-Big: " + std::string(MAX_PART_HEADER_BYTES, 'a') + "\r\n\r\nx\r\n--XyZ--",
                      FormError::PartHeadersTooLarge, false, 0}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.label; });

TEST(MultipartParser, HeaderBlockAtTheSizeLimitIsAccepted) {
  // "X-Pad: " is 7 bytes, so this line is exactly MAX_PART_HEADER_BYTES long, at the limit rather
  // than over it.
  const std::string line = "X-Pad: " + std::string(MAX_PART_HEADER_BYTES - 7, 'a');
  ASSERT_EQ(line.size(), MAX_PART_HEADER_BYTES);
  const Outcome outcome = parse_whole(BOUNDARY, "--XyZ\r\n" + line + "\r\n\r\nx\r\n--XyZ--");
  ASSERT_FALSE(outcome.error) << to_string(*outcome.error);
  ASSERT_EQ(outcome.parts.size(), 1u);
  EXPECT_EQ(outcome.parts[0].data, "x");
}

TEST(MultipartParser, ErrorsAreSticky) {
  FormParser parser(BOUNDARY);
  RecordingSink sink;
  // "!" after the boundary is neither padding, CR LF nor "--", so the delimiter line is bad.
  auto first = parser.feed("--XyZ!", sink);
  ASSERT_FALSE(first);
  // A well-formed continuation still fails with the same error and produces no parts, and finish
  // fails too.
  auto again = parser.feed("\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--XyZ--", sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), FormError::BadDelimiterLine);
  EXPECT_TRUE(sink.parts.empty());
  EXPECT_FALSE(parser.finish());
}

TEST(MultipartParser, LongBoundaryAndBinaryContentSplitAnywhere) {
  const std::string boundary = "------------------------" + std::string("d74496d66958873e");
  std::string binary;
  for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
  // A CR LF followed by the boundary's first 30 characters is a long false start. The parser must
  // hand back every byte of it as data.
  binary += "\r\n--" + boundary.substr(0, 30);  // a long false start
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n\r\n" +
                           binary + "\r\n--" + boundary + "--\r\n";
  // The body is longer than 200 bytes, so no pairs of cuts are tried. It is under 4096 bytes, so
  // every single offset is.
  const Outcome outcome = parse_whole(boundary, body);
  ASSERT_FALSE(outcome.error);
  ASSERT_EQ(outcome.parts.size(), 1u);
  EXPECT_EQ(outcome.parts[0].data, binary);
  expect_split_independent(boundary, body);
}

struct ContentTypeCase {
  std::string content_type;
  std::optional<std::string> boundary;
};

class MultipartBoundary : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(MultipartBoundary, IsTakenFromAFormDataContentType) {
  EXPECT_EQ(boundary_from_content_type(GetParam().content_type), GetParam().boundary);
}

// Accepted: the type and the parameter name in any case, any parameter order, quoted values with
// spaces and semicolons, and spaces around the tokens. Rejected: other media types, a missing or
// empty boundary, an unterminated quote, a tab in an unquoted value, multipart/form-data appearing
// only inside another parameter, and a longer type name that merely starts with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultipartBoundary,
    testing::Values(ContentTypeCase{"multipart/form-data; boundary=abc", "abc"},
                    ContentTypeCase{"Multipart/Form-Data; BOUNDARY=abc", "abc"},
                    ContentTypeCase{"multipart/form-data;boundary=abc;charset=utf-8", "abc"},
                    ContentTypeCase{"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
                    ContentTypeCase{R"(multipart/form-data; boundary="a b;c=d")", "a b;c=d"},
                    ContentTypeCase{"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
                                    "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
                    ContentTypeCase{"  multipart/form-data  ;  boundary = abc  ", "abc"},
                    ContentTypeCase{"application/json", std::nullopt},
                    ContentTypeCase{"", std::nullopt},
                    ContentTypeCase{"multipart/form-data", std::nullopt},
                    ContentTypeCase{"multipart/form-data; boundary=", std::nullopt},
                    ContentTypeCase{R"(multipart/form-data; boundary="")", std::nullopt},
                    ContentTypeCase{R"(multipart/form-data; boundary="abc)", std::nullopt},
                    ContentTypeCase{"multipart/form-data; boundary=a\tb", std::nullopt},
                    ContentTypeCase{"multipart/mixed; boundary=abc", std::nullopt},
                    ContentTypeCase{"text/plain; note=multipart/form-data; boundary=abc", std::nullopt},
                    ContentTypeCase{"multipart/form-data-x; boundary=abc", std::nullopt}));

}  // namespace
}  // namespace orvella::http
