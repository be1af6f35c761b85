/*
 * Tests for reading ffprobe's JSON output. parse_probe_output turns the text into a document of
 * streams and an optional format, or into an error string. audio_info takes that document and
 * picks the first stream whose codec_type is exactly "audio", taking its duration from the format.
 * parse_sample_rate and parse_duration read the text fields, and they give zero for text they do
 * not accept. Keys the parser does not read may hold anything, at any depth and any number of
 * times, but a key it does read must appear only once and have the right JSON type.
 */
#include "src/engines/audio/probe_json.h"

#include <gtest/gtest.h>

namespace orvella::audio {
namespace {

// The shape ffprobe really writes, with keys nobody reads.
const char* const FFPROBE_DOCUMENT = R"({
    "streams": [
        {
            "index": 0,
            "codec_name": "h264",
            "codec_type": "video",
            "width": 32,
            "disposition": {"default": 1, "dub": 0},
            "tags": {"language": "und", "handler_name": "VideoHandler"}
        },
        {
            "index": 1,
            "codec_name": "aac",
            "codec_type": "audio",
            "sample_fmt": "fltp",
            "sample_rate": "44100",
            "channels": 2,
            "channel_layout": "stereo",
            "bits_per_sample": 0,
            "r_frame_rate": "0/0",
            "start_pts": 0,
            "start_time": "0.000000",
            "duration": "12.500000",
            "extradata_size": 2
        },
        {"index": 2, "codec_type": "audio", "sample_rate": "8000", "channels": 1}
    ],
    "format": {
        "filename": "talk.mp4",
        "nb_streams": 3,
        "format_name": "mov,mp4,m4a,3gp,3g2,mj2",
        "start_time": "0.000000",
        "duration": "12.512000",
        "size": "1234",
        "probe_score": 100,
        "tags": {"major_brand": "isom", "nested": [1, [2, {"x": null}], true, 1.5]}
    }
}
)";

// The first stream is video and must be skipped, and the third is a later audio stream that must
// be ignored. The duration 12.512 comes from the format's "12.512000", not from the stream's
// "12.500000".
TEST(ProbeJson, ReadsTheFirstAudioStreamOfARealDocument) {
  auto probe = parse_probe_output(FFPROBE_DOCUMENT);
  ASSERT_TRUE(probe) << probe.error();
  // The video stream has no sample_rate or channels keys, so both optionals stay empty.
  ASSERT_EQ(probe->streams.size(), 3u);
  EXPECT_EQ(probe->streams[0].codec_type, "video");
  EXPECT_FALSE(probe->streams[0].sample_rate);
  EXPECT_FALSE(probe->streams[0].channels);
  EXPECT_EQ(audio_info(*probe), (AudioInfo{44100, 2, 12.512}));
}

// An empty error means the document must parse and audio_info must give info; an info of nullopt
// means no stream matched "audio".
struct DocumentCase {
  const char* name;
  std::string json;
  std::optional<AudioInfo> info;  // when the document parses
  std::string error = {};         // when it does not
};

TEST(ProbeJson, DocumentTable) {
  const DocumentCase cases[] = {
      {"no streams at all", R"({"streams": []})", std::nullopt},
      {"no codec_type keys", R"({"streams": [{"sample_rate": "16000", "channels": 1}]})", std::nullopt},
      {"codec_type compared exactly", R"({"streams": [{"codec_type": "Audio", "channels": 1}]})", std::nullopt},
      {"string rate and numeric channels", R"({"streams": [{"codec_type": "audio", "sample_rate": "16000", "channels": 1}]})",
       AudioInfo{16000, 1, 0.0}},
      {"null fields read as absent",
       R"({"streams": [{"codec_type": "audio", "sample_rate": null, "channels": null}], "format": null})",
       AudioInfo{0, 0, 0.0}},
      {"format without duration", R"({"streams": [{"codec_type": "audio"}], "format": {"size": "9"}})", AudioInfo{}},
      {"null duration", R"({"streams": [{"codec_type": "audio"}], "format": {"duration": null}})", AudioInfo{}},
      {"channels written as -0", R"({"streams": [{"codec_type": "audio", "channels": -0}]})", AudioInfo{0, 0, 0.0}},
      {"escaped key names", R"({"streams": [{"codec\u005ftype": "audio", "channels": 2}]})", AudioInfo{0, 2, 0.0}},
      {"trailing whitespace", "{\"streams\": []}\n \t\r\n", std::nullopt},
      {"repeated unread keys", R"({"streams": [], "x": 1, "x": 2})", std::nullopt},

      {"missing streams", R"({"format": {"duration": "1.0"}})", {}, "missing field `streams`"},
      {"empty object", "{}", {}, "missing field `streams`"},
      {"duplicate streams", R"({"streams": [], "streams": []})", {}, "duplicate field `streams`"},
      {"duplicate format even when null", R"({"streams": [], "format": null, "format": {}})", {},
       "duplicate field `format`"},
      {"duplicate channels", R"({"streams": [{"channels": 1, "channels": 2}]})", {}, "duplicate field `channels`"},
      {"duplicate codec_type", R"({"streams": [{"codec_type": "audio", "codec_type": "video"}]})", {},
       "duplicate field `codec_type`"},
      {"duplicate duration", R"({"streams": [], "format": {"duration": "1", "duration": "2"}})", {},
       "duplicate field `duration`"},
      {"numeric sample_rate", R"({"streams": [{"codec_type": "audio", "sample_rate": 16000, "channels": 1}]})", {},
       "invalid type: integer `16000`, expected a string"},
      {"channels as text", R"({"streams": [{"channels": "2"}]})", {}, "invalid type: string \"2\", expected u32"},
      {"negative channels", R"({"streams": [{"channels": -1}]})", {}, "invalid value: integer `-1`, expected u32"},
      {"channels beyond 32 bits", R"({"streams": [{"channels": 4294967296}]})", {},
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional channels", R"({"streams": [{"channels": 1.5}]})", {}, "invalid type: floating point `1.5`, expected u32"},
      {"boolean codec_type", R"({"streams": [{"codec_type": true}]})", {}, "invalid type: boolean `true`, expected a string"},
      {"numeric duration", R"({"streams": [], "format": {"duration": 1.5}})", {},
       "invalid type: floating point `1.5`, expected a string"},
      {"format as a list", R"({"streams": [], "format": []})", {}, "invalid type: sequence, expected struct ProbeFormat"},
      {"streams null", R"({"streams": null})", {}, "invalid type: null, expected a sequence"},
      {"streams as an object", R"({"streams": {}})", {}, "invalid type: map, expected a sequence"},
      {"null stream", R"({"streams": [null]})", {}, "invalid type: null, expected struct ProbeStream"},
      {"stream as a number", R"({"streams": [3]})", {}, "invalid type: integer `3`, expected struct ProbeStream"},
      {"document is a list", "[]", {}, "invalid type: sequence, expected struct ProbeOutput"},
      {"document is a string", "\"x\"", {}, "invalid type: string \"x\", expected struct ProbeOutput"},
  };
  // Cases that expect an error are checked first, and continue skips the info comparison for them.
  for (const auto& c : cases) {
    auto probe = parse_probe_output(c.json);
    if (!c.error.empty()) {
      ASSERT_FALSE(probe) << c.name;
      EXPECT_EQ(probe.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(probe) << c.name << ": " << probe.error();
    EXPECT_EQ(audio_info(*probe), c.info) << c.name;
  }
}

// In order: empty text, a second value after the document, trailing bytes, an unclosed array, a
// trailing comma, and a string holding an invalid UTF-8 byte. The message must keep the parser's
// wording but drop the "[json.exception" prefix.
TEST(ProbeJson, MalformedJsonGivesTheParserMessage) {
  const std::vector<std::string> texts{"", "{\"streams\": []} {}", "{\"streams\": []}x", "{\"streams\": [}",
                                       "{\"streams\": [],}", "{\"streams\": [], \"a\": \"\xff\"}"};
  for (const auto& text : texts) {
    auto probe = parse_probe_output(text);
    ASSERT_FALSE(probe) << text;
    EXPECT_NE(probe.error().find("syntax error"), std::string::npos) << probe.error();
    EXPECT_EQ(probe.error().find("[json.exception"), std::string::npos) << probe.error();
  }
}

// One hundred thousand nested arrays under the unread key x must still parse rather than fail.
TEST(ProbeJson, DeepNestingUnderAnUnreadKey) {
  std::string deep = "{\"streams\": [], \"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(parse_probe_output(deep));
}

// Only an optional single '+' followed by decimal digits is accepted, with leading zeros allowed,
// up to 4294967295. "4294967296" is one past that and gives 0. A '-' sign (even "-0"), a decimal
// point, whitespace or hex also give 0.
TEST(ProbeJson, SampleRateText) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"16000", 16000}, {"+44100", 44100}, {"0016000", 16000}, {"4294967295", 4294967295u},
      {"4294967296", 0}, {"", 0}, {"+", 0}, {"++1", 0}, {"-1", 0}, {"-0", 0}, {"16000.0", 0},
      {" 16000", 0}, {"16000 ", 0}, {"abc", 0}, {"0x10", 0},
  };
  for (const auto& [text, rate] : cases) EXPECT_EQ(parse_sample_rate(text), rate) << text;
}

// Plain, fractional and exponent forms give their value, and a negative one is kept as it is.
// Infinity, nan, a value out of range such as "1e400", whitespace, a double sign, hex or a comma
// all give 0.0.
TEST(ProbeJson, DurationText) {
  const std::pair<const char*, double> cases[] = {
      {"12.512000", 12.512}, {"240", 240.0}, {"+3", 3.0}, {"-2.5", -2.5}, {".5", 0.5}, {"5.", 5.0},
      {"1e3", 1000.0}, {"1E-1", 0.1}, {"N/A", 0.0}, {"", 0.0}, {"inf", 0.0}, {"-infinity", 0.0},
      {"nan", 0.0}, {"1e400", 0.0}, {" 1", 0.0}, {"1 ", 0.0}, {"+-1", 0.0}, {"0x10", 0.0}, {"1,5", 0.0},
  };
  // Exact double equality: "12.512000" must convert to the same double as the literal 12.512.
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parse_duration(text), seconds) << text;
}

}  // namespace
}  // namespace orvella::audio
