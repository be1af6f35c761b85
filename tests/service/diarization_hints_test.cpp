// The speaker hints of the diarizing endpoints: the form fields read into
// bounds and known speakers, the data: URLs the clips come in, the reference
// parts of the intake, and the transcription API's speaker letters.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/handlers/data_url.h"
#include "src/app/handlers/diarization_hints.h"
#include "src/app/handlers/form_collector.h"
#include "src/app/openai/speaker_labels.h"

namespace orvella::handlers {
namespace {

// Builds a complete text field with the third member false. The cut_off case sets it true and
// expects even the valid value "1" to be refused.
TextField text(std::string name, std::string value) { return {std::move(name), std::move(value), false}; }
// A reference given as text has no file name, and its content is the data: URL itself, which
// read_diarization_hints must parse.
ReferencePart data_url(std::string url) { return {std::nullopt, std::move(url), false}; }
// A reference given as a file keeps its name, which supplies the suffix, and its content is used
// as the audio bytes, as the known-speaker case with "bo.FLAC" shows.
ReferencePart file(std::string name, std::string content) { return {std::move(name), std::move(content), false}; }

UploadForm form(std::vector<TextField> fields, std::vector<ReferencePart> references = {}) {
  UploadForm f;
  f.text_fields = std::move(fields);
  // The count of reference parts equals the kept ones here. The nine_references case raises it
  // afterwards to match an intake that counted one more part than it kept.
  f.reference_parts = references.size();
  f.references = std::move(references);
  return f;
}

// min and max are the expected bounds, where 0 means the bound stays unset, as in the "min" case
// giving 2 and 0.
struct BoundsCase {
  const char* name;
  std::vector<TextField> fields;
  std::size_t min, max;
};

class HintBounds : public ::testing::TestWithParam<BoundsCase> {};

// No accepted case has names or references, so known_speakers must stay empty. If a case is
// refused, the error message is printed.
TEST_P(HintBounds, Accepted) {
  const auto& c = GetParam();
  auto hints = read_diarization_hints(form(c.fields));
  ASSERT_TRUE(hints) << hints.error().message;
  EXPECT_EQ(hints->min_speakers, c.min);
  EXPECT_EQ(hints->max_speakers, c.max);
  EXPECT_TRUE(hints->known_speakers.empty());
}

// num_speakers sets both bounds to its value and must lie within any min and max given. An empty
// value counts as absent, a leading zero is allowed, and a repeated field keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Cases, HintBounds,
    ::testing::Values(BoundsCase{"none", {}, 0, 0}, BoundsCase{"other_fields_only", {text("model", "x")}, 0, 0},
                      BoundsCase{"num", {text("num_speakers", "3")}, 3, 3},
                      BoundsCase{"min", {text("min_speakers", "2")}, 2, 0},
                      BoundsCase{"max", {text("max_speakers", "64")}, 0, 64},
                      BoundsCase{"min_and_max", {text("min_speakers", "2"), text("max_speakers", "4")}, 2, 4},
                      BoundsCase{"min_equals_max", {text("min_speakers", "3"), text("max_speakers", "3")}, 3, 3},
                      BoundsCase{"num_within_min_and_max",
                                 {text("min_speakers", "2"), text("num_speakers", "3"), text("max_speakers", "4")}, 3,
                                 3},
                      BoundsCase{"num_at_min", {text("num_speakers", "2"), text("min_speakers", "2")}, 2, 2},
                      BoundsCase{"leading_zero", {text("num_speakers", "03")}, 3, 3},
                      BoundsCase{"empty_is_not_sent", {text("num_speakers", "")}, 0, 0},
                      BoundsCase{"later_wins", {text("num_speakers", "2"), text("num_speakers", "5")}, 5, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// field is the form field the error names, which is not always the one whose value was read;
// message is the full text returned.
struct RefusedCase {
  const char* name;
  UploadForm form;
  std::string field;
  std::string message;
};

class HintRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HintRefused, NamesTheField) {
  const auto& c = GetParam();
  auto hints = read_diarization_hints(c.form);
  ASSERT_FALSE(hints);
  EXPECT_EQ(hints.error().field, c.field);
  EXPECT_EQ(hints.error().message, c.message);
}

const std::string WAV_URL = "data:audio/wav;base64,UklGRg==";
// The count refusal is the field name plus NOT_WHOLE. The name refusal is the indexed name
// "known_speaker_names[0" plus BAD_NAME, whose leading "]" closes the index.
const std::string NOT_WHOLE = " must be a whole number from 1 to 64";
const std::string BAD_NAME = "] must be 1 to 64 bytes of UTF-8 text without control characters";

// Each count case puts one bad value in the named field and expects that same field to be named in
// the error.
RefusedCase count_refused(const char* name, const char* field, std::string value) {
  return {name, form({text(field, std::move(value))}), field, field + NOT_WHOLE};
}
// One data: URL goes with the single name so names and references pair up, leaving the name at
// index 0 as the only fault.
RefusedCase name_refused(const char* name, std::string value) {
  return {name, form({text("known_speaker_names[]", std::move(value))}, {data_url(WAV_URL)}), "known_speaker_names[]",
          "known_speaker_names[0" + BAD_NAME};
}
// Two names go with a valid first reference, so the part under test is index 1. In
// decodes_too_large, (699050 + 1) * 4 = 2796204 symbols decode to 699051 * 3 = 2097153 bytes, one
// past the 2097152-byte limit.
RefusedCase reference_refused(const char* name, ReferencePart part, std::string message) {
  return {name, form({text("known_speaker_names[]", "Al"), text("known_speaker_names[]", "Bo")},
                     {data_url(WAV_URL), std::move(part)}),
          "known_speaker_references[]", std::move(message)};
}

// Counts must be plain digits from 1 to 64, so signs, spaces, decimals and a value too large for
// any integer are refused alike. Min above max names min_speakers, and a num outside the bounds
// names num_speakers. Names must be 1 to 64 bytes of UTF-8 without line breaks, DEL or C1 controls
// such as the two-byte U+0085.
INSTANTIATE_TEST_SUITE_P(
    Cases, HintRefused,
    ::testing::Values(
        count_refused("letters", "num_speakers", "two"), count_refused("zero", "num_speakers", "0"),
        count_refused("over_64", "min_speakers", "65"), count_refused("negative", "max_speakers", "-1"),
        count_refused("plus_sign", "num_speakers", "+2"), count_refused("space", "num_speakers", " 2"),
        count_refused("decimal", "num_speakers", "2.0"),
        count_refused("overflow", "max_speakers", "99999999999999999999999"),
        RefusedCase{"cut_off", form({{"num_speakers", "1", true}}), "num_speakers", "num_speakers" + NOT_WHOLE},
        RefusedCase{"min_over_max", form({text("min_speakers", "4"), text("max_speakers", "2")}), "min_speakers",
                    "min_speakers (4) must not be greater than max_speakers (2)"},
        RefusedCase{"num_below_min", form({text("num_speakers", "2"), text("min_speakers", "3")}), "num_speakers",
                    "num_speakers (2) contradicts min_speakers (3)"},
        RefusedCase{"num_above_max", form({text("max_speakers", "2"), text("num_speakers", "3")}), "num_speakers",
                    "num_speakers (3) contradicts max_speakers (2)"},
        name_refused("empty_name", ""), name_refused("long_name", std::string(65, 'a')),
        name_refused("line_break", "Al\nBo"), name_refused("delete", "Al\x7f"),
        name_refused("c1_control", "Al\xc2\x85"), name_refused("not_utf8", "Al\xff"),
        RefusedCase{"more_names_than_references",
                    form({text("known_speaker_names[]", "Al"), text("known_speaker_names[]", "Bo")},
                         {data_url(WAV_URL)}),
                    "known_speaker_references[]",
                    "known_speaker_names[] and known_speaker_references[] must come in pairs: 2 names, 1 references"},
        RefusedCase{"more_references_than_names", form({text("known_speaker_names", "Al")},
                                                       {data_url(WAV_URL), data_url(WAV_URL)}),
                    "known_speaker_names[]",
                    "known_speaker_names[] and known_speaker_references[] must come in pairs: 1 names, 2 references"},
        RefusedCase{"nine_names", form(std::vector<TextField>(9, text("known_speaker_names[]", "Al"))),
                    "known_speaker_names[]", "At most 8 known speakers can be given, not 9"},
        RefusedCase{"nine_references",
                    [] {
                      // Only 8 parts are kept but 9 are counted, as the intake does once the bound
                      // is passed, so the count alone has to trigger the limit of 8.
                      auto f = form({}, std::vector<ReferencePart>(8, data_url(WAV_URL)));
                      f.reference_parts = 9;
                      return f;
                    }(),
                    "known_speaker_references[]", "At most 8 known speakers can be given, not 9"},
        reference_refused("not_a_data_url", data_url("https://example.com/al.wav"),
                          "known_speaker_references[1] must be an audio file or a base64 data: URL of audio"),
        reference_refused("not_base64", data_url("data:audio/wav,RIFF"),
                          "known_speaker_references[1] must be an audio file or a base64 data: URL of audio"),
        reference_refused("cut_off_part", ReferencePart{std::nullopt, "", true},
                          "known_speaker_references[1] is larger than 2097152 bytes"),
        reference_refused("decodes_too_large",
                          data_url("data:audio/wav;base64," + std::string((2 * 1024 * 1024 / 3 + 1) * 4, 'A')),
                          "known_speaker_references[1] is larger than 2097152 bytes"),
        reference_refused("file_too_large", file("al.wav", std::string(2 * 1024 * 1024 + 1, 'x')),
                          "known_speaker_references[1] is larger than 2097152 bytes")),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiarizationHints, KnownSpeakersPairNamesWithClipsInOrder) {
  // Names arrive with and without brackets and with num_speakers between them, yet they pair with
  // the references in order of appearance.
  auto hints = read_diarization_hints(form(
      {text("known_speaker_names[]", "Zoë Ångström"), text("num_speakers", "2"), text("known_speaker_names", "Bo")},
      {data_url("data:audio/mpeg;base64,SUQz"), file("bo.FLAC", "fLaC")}));
  ASSERT_TRUE(hints) << hints.error().message;
  ASSERT_EQ(hints->known_speakers.size(), 2u);
  EXPECT_EQ(hints->known_speakers[0].name, "Zoë Ångström");
  // A data: URL gives its decoded bytes and a suffix from its media type, so audio/mpeg becomes
  // ".mp3".
  EXPECT_EQ(hints->known_speakers[0].audio, "ID3");
  EXPECT_EQ(hints->known_speakers[0].suffix, ".mp3");
  EXPECT_EQ(hints->known_speakers[1].name, "Bo");
  // A file keeps its bytes as sent and takes its suffix from the file name, with its case
  // unchanged.
  EXPECT_EQ(hints->known_speakers[1].audio, "fLaC");
  EXPECT_EQ(hints->known_speakers[1].suffix, ".FLAC");
  // num_speakers 2 still sets the lower bound alongside the known speakers.
  EXPECT_EQ(hints->min_speakers, 2u);
  EXPECT_FALSE(hints->empty());
  // A name of exactly 64 bytes is fine.
  EXPECT_TRUE(read_diarization_hints(form({text("known_speaker_names[]", std::string(64, 'a'))}, {data_url(WAV_URL)})));
}

TEST(DiarizationHints, HintFieldsFollowTheEndpointsOwn) {
  // Computed at compile time. The hint fields follow the endpoint's own "file" and
  // "persist_model", and each array field is accepted with and without its brackets.
  constexpr auto fields = with_diarization_hints(DIARIZE_FIELDS);
  EXPECT_EQ(std::vector<std::string_view>(fields.begin(), fields.end()),
            (std::vector<std::string_view>{"file", "persist_model", "num_speakers", "min_speakers", "max_speakers",
                                           "known_speaker_names[]", "known_speaker_names",
                                           "known_speaker_references[]", "known_speaker_references"}));
}

// The intake keeps complete reference parts, file or text, up to the bound,
// counts the rest, and drops the content of one that is too long.
TEST(ReferenceParts, KeptBoundedAndCounted) {
  constexpr auto fields = with_diarization_hints(DIARIZE_FIELDS);
  FormCollector collector(fields);
  // Feeds content in 1000-byte slices, so a part larger than one slice, like the oversized one, is
  // assembled across several on_part_data calls.
  const auto part = [&](std::string name, std::optional<std::string> file_name, const std::string& content) {
    collector.on_part_begin({std::move(name), std::move(file_name)});
    for (std::size_t at = 0; at < content.size(); at += 1000) collector.on_part_data(std::string_view(content).substr(at, 1000));
    collector.on_part_end();
  };
  // The audio upload field is not a reference part, so it is neither kept nor counted.
  part("file", "talk.wav", "RIFF");
  part("known_speaker_references[]", "al.wav", "RIFF-al");
  part("known_speaker_references", std::nullopt, WAV_URL);
  // One byte past MAX_REFERENCE_PART_BYTES, this part is kept flagged too_large with its content
  // dropped, so it still holds its place at index 2.
  part("known_speaker_references[]", std::nullopt, std::string(MAX_REFERENCE_PART_BYTES + 1, 'A'));
  // Six more make nine complete reference parts, one more than the eight kept.
  for (int i = 0; i < 6; ++i) part("known_speaker_references[]", std::nullopt, WAV_URL);
  // A part cut off before its end is not a reference.
  collector.on_part_begin({"known_speaker_references[]", std::nullopt});
  collector.on_part_data("data:");
  // flush ends the form without on_part_end for the last part, which therefore adds to neither the
  // count nor the list.
  collector.flush();
  auto upload = collector.take_form();
  ASSERT_TRUE(upload);
  const auto& refs = upload->form.references;
  EXPECT_EQ(upload->form.reference_parts, 9u);
  ASSERT_EQ(refs.size(), 8u);
  EXPECT_EQ(refs[0].file_name, "al.wav");
  EXPECT_EQ(refs[0].content, "RIFF-al");
  EXPECT_EQ(refs[1].file_name, std::nullopt);
  EXPECT_EQ(refs[1].content, WAV_URL);
  EXPECT_TRUE(refs[2].too_large);
  EXPECT_TRUE(refs[2].content.empty());
  // refs[7] is the fifth of the six plain URLs; the sixth was counted but not kept.
  EXPECT_FALSE(refs[7].too_large);
}

struct UrlCase {
  const char* name;
  std::string url;
  std::size_t max_bytes;
  // nullopt means the URL must be refused; otherwise it holds the expected media type, which may
  // be empty.
  std::optional<std::string> media_type;  // nullopt: refused
  std::string content;
};

class DataUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(DataUrls, Parsed) {
  const auto& c = GetParam();
  // max_bytes bounds the decoded size, not the length of the URL text, as just_fits shows with 4
  // symbols against a limit of 3.
  const auto parsed = parse_data_url(c.url, c.max_bytes);
  ASSERT_EQ(parsed.has_value(), c.media_type.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->media_type, *c.media_type);
  EXPECT_EQ(parsed->content, c.content);
}

// The scheme and "base64" match regardless of case, parameters after the media type are skipped,
// and the media type comes back lowercased. CR, LF and spaces inside the payload are ignored.
// "AAAA" decodes to 3 zero bytes, so a limit of 3 fits and 2 refuses it. Padding is optional, but
// when present it must complete the last group of four, and a single leftover symbol, as in
// "UklGR", cannot make a byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataUrls,
    ::testing::Values(UrlCase{"padded", "data:audio/wav;base64,UklGRg==", 100, "audio/wav", "RIFF"},
                      UrlCase{"unpadded_with_parameters", "DATA:Audio/WAV;rate=16000;Base64,UklGRg", 100,
                              "audio/wav", "RIFF"},
                      UrlCase{"no_media_type", "data:;base64,AAAA", 100, "", std::string(3, '\0')},
                      UrlCase{"line_breaks", "data:audio/ogg;base64,Uk\r\nlG Rg==", 100, "audio/ogg", "RIFF"},
                      UrlCase{"empty_content", "data:audio/wav;base64,", 100, "audio/wav", ""},
                      UrlCase{"just_fits", "data:;base64,AAAA", 3, "", std::string(3, '\0')},
                      UrlCase{"too_large", "data:;base64,AAAA", 2, std::nullopt, ""},
                      UrlCase{"not_base64", "data:audio/wav,RIFF", 100, std::nullopt, ""},
                      UrlCase{"no_comma", "data:audio/wav;base64", 100, std::nullopt, ""},
                      UrlCase{"other_scheme", "https://example.com/a.wav", 100, std::nullopt, ""},
                      UrlCase{"bad_symbol", "data:;base64,Ukl*Rg==", 100, std::nullopt, ""},
                      UrlCase{"lone_symbol", "data:;base64,UklGR", 100, std::nullopt, ""},
                      UrlCase{"short_padding", "data:;base64,UklGRg=", 100, std::nullopt, ""},
                      UrlCase{"padding_inside", "data:;base64,Uk==lGRg", 100, std::nullopt, ""},
                      UrlCase{"empty", "", 100, std::nullopt, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A media type without a known suffix, the empty one included, falls back to ".audio".
TEST(DataUrls, SuffixFollowsTheMediaType) {
  EXPECT_EQ(suffix_for_media_type("audio/wav"), ".wav");
  EXPECT_EQ(suffix_for_media_type("audio/mpeg"), ".mp3");
  EXPECT_EQ(suffix_for_media_type("audio/webm"), ".webm");
  EXPECT_EQ(suffix_for_media_type(""), ".audio");
  EXPECT_EQ(suffix_for_media_type("application/octet-stream"), ".audio");
}

}  // namespace
}  // namespace orvella::handlers

namespace orvella::openai {
namespace {

// Letters count in bijective base 26, like spreadsheet columns: after "Z" (25) they roll to two
// places, so 26 is "AA". 701 = 26 + 676 - 1 is the last two-letter label, "ZZ", and 702 starts
// "AAA".
TEST(SpeakerLetters, NamedLikeSpreadsheetColumns) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "A"}, {1, "B"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [index, letters] : cases) EXPECT_EQ(speaker_letters(index), letters) << index;
}

TEST(SpeakerLetters, ByFirstAppearanceInTheAnswerWithNamesKept) {
  diarizer::DiarizationResult diarization;
  // Speaker 2 speaks first, then 1, then the named 3, then 2 again.
  diarization.segments = {{0.0, 1.0, 2}, {1.0, 2.0, 1}, {2.0, 3.0, 3}, {3.0, 4.0, 2}};
  // Speaker 3 has a name, which replaces its letter.
  diarization.speaker_names = {{3, "Zoë"}};
  merge::MergedTranscript merged;
  // The last segment, 5.0 to 6.0, overlaps no diarized segment, so it keeps its label "before".
  for (const auto& [start, end] : std::vector<std::pair<double, double>>{
           {0.1, 0.9}, {1.1, 1.9}, {2.1, 2.9}, {3.1, 3.9}, {5.0, 6.0}}) {
    merge::AttributedSegment segment;
    segment.start = start;
    segment.end = end;
    segment.speaker = "before";
    merged.segments.push_back(segment);
  }
  // Letters go in order of first appearance, so speaker 2, heard first, is "A" and speaker 1 is
  // "B"; speaker 2 keeps "A" when it returns.
  use_openai_speaker_labels(merged, diarization);
  std::vector<std::string> labels;
  for (const auto& s : merged.segments) labels.push_back(s.speaker);
  EXPECT_EQ(labels, (std::vector<std::string>{"A", "B", "Zoë", "A", "before"}));
}

}  // namespace
}  // namespace orvella::openai
