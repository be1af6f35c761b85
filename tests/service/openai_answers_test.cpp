// The transcription API's pure parts: reading its form fields, its JSON
// bodies, its error shape and its model list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.h"
#include "src/app/openai/api_error.h"
#include "src/app/openai/model_list.h"
#include "src/app/openai/stream_events.h"
#include "src/app/openai/transcription_bodies.h"
#include "src/app/openai/transcription_request.h"

namespace orvella::openai {
namespace {

using transcriber::Segment;
using transcriber::TranscriptionResult;

// One accepted request: the form fields in the order sent, plus the format, word-granularity flag
// and stream flag the reader must derive from them. The stream flag defaults to false, so most
// cases leave it out.
struct RequestCase {
  const char* name;
  std::vector<FieldText> fields;
  ResponseFormat format;
  bool words;
  bool stream = false;
};

class ReadRequest : public ::testing::TestWithParam<RequestCase> {};

// Each case must parse without error. On failure the refusal's message is printed; otherwise the
// three derived settings are compared with the case.
TEST_P(ReadRequest, Accepted) {
  const auto& c = GetParam();
  auto request = read_transcription_request(c.fields);
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->response_format, c.format);
  EXPECT_EQ(request->word_granularity, c.words);
  EXPECT_EQ(request->stream, c.stream);
}

// With no fields the format is json. A repeated response_format or stream field takes its last
// value. timestamp_granularities is read with or without the brackets, and only "word" sets the
// word flag. stream is turned on by "true", "YES" or "1" and off by "false" or "off". model,
// language, temperature and user leave these settings alone. Each test is named after its case's
// name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequest,
    ::testing::Values(
        RequestCase{"defaults", {}, ResponseFormat::Json, false},
        RequestCase{"each_format_by_name", {{"response_format", "text"}}, ResponseFormat::Text, false},
        RequestCase{"srt", {{"response_format", "srt"}}, ResponseFormat::Srt, false},
        RequestCase{"vtt", {{"response_format", "vtt"}}, ResponseFormat::Vtt, false},
        RequestCase{"diarized_json", {{"response_format", "diarized_json"}}, ResponseFormat::DiarizedJson, false},
        RequestCase{"later_format_wins",
                    {{"response_format", "srt"}, {"response_format", "verbose_json"}},
                    ResponseFormat::VerboseJson, false},
        RequestCase{"both_granularities",
                    {{"response_format", "verbose_json"},
                     {"timestamp_granularities[]", "segment"},
                     {"timestamp_granularities[]", "word"}},
                    ResponseFormat::VerboseJson, true},
        RequestCase{"granularity_without_brackets", {{"timestamp_granularities", "word"}}, ResponseFormat::Json, true},
        RequestCase{"segment_only", {{"timestamp_granularities[]", "segment"}}, ResponseFormat::Json, false},
        RequestCase{"stream_false_and_unknown_fields",
                    {{"stream", "false"}, {"model", "whisper-1"}, {"language", "de"}, {"temperature", "0.7"},
                     {"user", "someone"}},
                    ResponseFormat::Json, false},
        RequestCase{"stream_json", {{"stream", "true"}}, ResponseFormat::Json, false, true},
        RequestCase{"stream_text_before_format",
                    {{"stream", "YES"}, {"response_format", "text"}},
                    ResponseFormat::Text, false, true},
        RequestCase{"stream_diarized_json",
                    {{"response_format", "diarized_json"}, {"stream", "1"}},
                    ResponseFormat::DiarizedJson, false, true},
        RequestCase{"stream_no_again", {{"stream", "true"}, {"stream", "off"}}, ResponseFormat::Json, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What was accepted without being acted on, each name once, in the order
// first sent; a temperature of 0 is what greedy decoding is.
TEST(ReadRequestIgnored, NamesEachFieldOnce) {
  // include[] is sent twice and chunking_strategy[...] twice, yet each shows up once in the
  // ignored list, without brackets. Temperature 0 and the user field are not listed at all.
  const std::vector<FieldText> fields = {{"prompt", "Hi."},
                                         {"temperature", "0"},
                                         {"include[]", "logprobs"},
                                         {"chunking_strategy[type]", "server_vad"},
                                         {"chunking_strategy[threshold]", "0.5"},
                                         {"language", "en"},
                                         {"include[]", "other"},
                                         {"user", "not a field of the API"}};
  const auto request = read_transcription_request(fields);
  ASSERT_TRUE(request) << request.error().message;
  // language is reported as ignored here, yet its value is still kept on the request, as the check
  // two lines below shows.
  EXPECT_EQ(request->ignored, (std::vector<std::string>{"prompt", "include", "chunking_strategy", "language"}));
  // ignored_list joins the same names, in the same order, with ", ".
  EXPECT_EQ(ignored_list(*request), "prompt, include, chunking_strategy, language");
  EXPECT_EQ(request->language, "en");
  // A temperature of 1 is listed as ignored, while an empty language is neither refused nor
  // listed.
  const std::vector<FieldText> warm = {{"temperature", "1"}, {"language", ""}};
  EXPECT_EQ(read_transcription_request(warm)->ignored, (std::vector<std::string>{"temperature"}));
}

TEST(ReadRequestModel, KeptAsSent) {
  // With model sent twice the later value wins, and neither name is refused.
  std::vector<FieldText> fields = {{"model", "whisper-1"}, {"model", "gpt-4o-transcribe"}};
  EXPECT_EQ(read_transcription_request(fields)->model, "gpt-4o-transcribe");
}

TEST(ReadRequestErrors, TableOfRefusals) {
  // A field set that must be refused, and the exact compact JSON its error must serialize to.
  struct Case {
    std::vector<FieldText> fields;
    std::string body;
  };
  // Format and language names are case-sensitive ("JSON" and "EN" are refused), and an empty
  // format is refused. Stream is checked against the format whichever field comes first: only
  // json, text and diarized_json may stream, so srt, vtt and verbose_json with a true stream value
  // get param "stream" and code "unsupported_value". Every other refusal uses code "invalid_value"
  // and names the offending field as param. Temperature must be a number from 0 to 1.
  const Case cases[] = {
      {{{"response_format", "xml"}},
       R"({"error":{"message":"Unsupported response_format 'xml': use json, text, srt, vtt, verbose_json or )"
       R"(diarized_json","type":"invalid_request_error","param":"response_format","code":"invalid_value"}})"},
      {{{"response_format", "JSON"}},
       R"({"error":{"message":"Unsupported response_format 'JSON': use json, text, srt, vtt, verbose_json or )"
       R"(diarized_json","type":"invalid_request_error","param":"response_format","code":"invalid_value"}})"},
      {{{"response_format", ""}},
       R"({"error":{"message":"Unsupported response_format '': use json, text, srt, vtt, verbose_json or )"
       R"(diarized_json","type":"invalid_request_error","param":"response_format","code":"invalid_value"}})"},
      {{{"timestamp_granularities[]", "word"}, {"timestamp_granularities[]", "char"}},
       R"({"error":{"message":"Unsupported timestamp granularity 'char': use segment or word",)"
       R"("type":"invalid_request_error","param":"timestamp_granularities[]","code":"invalid_value"}})"},
      {{{"stream", "true"}, {"response_format", "srt"}},
       R"({"error":{"message":"Streaming is not supported for response_format 'srt': use json, text or )"
       R"(diarized_json, or send stream=false","type":"invalid_request_error","param":"stream",)"
       R"("code":"unsupported_value"}})"},
      {{{"response_format", "vtt"}, {"stream", "YES"}},
       R"({"error":{"message":"Streaming is not supported for response_format 'vtt': use json, text or )"
       R"(diarized_json, or send stream=false","type":"invalid_request_error","param":"stream",)"
       R"("code":"unsupported_value"}})"},
      {{{"language", "xx-not-a-language"}},
       R"({"error":{"message":"Unsupported language 'xx-not-a-language': use an ISO-639-1 code of a language the )"
       R"(model transcribes (bg, cs, da, de, el, en, es, et, fi, fr, hr, hu, it, lt, lv, mt, nl, pl, pt, ro, ru, )"
       R"j(sk, sl, sv, uk)","type":"invalid_request_error","param":"language","code":"invalid_value"}})j"},
      {{{"language", "EN"}},
       R"({"error":{"message":"Unsupported language 'EN': use an ISO-639-1 code of a language the )"
       R"(model transcribes (bg, cs, da, de, el, en, es, et, fi, fr, hr, hu, it, lt, lv, mt, nl, pl, pt, ro, ru, )"
       R"j(sk, sl, sv, uk)","type":"invalid_request_error","param":"language","code":"invalid_value"}})j"},
      {{{"temperature", "5"}},
       R"({"error":{"message":"Invalid temperature '5': use a number from 0 to 1","type":"invalid_request_error",)"
       R"("param":"temperature","code":"invalid_value"}})"},
      {{{"temperature", "-0.1"}},
       R"({"error":{"message":"Invalid temperature '-0.1': use a number from 0 to 1","type":"invalid_request_error",)"
       R"("param":"temperature","code":"invalid_value"}})"},
      {{{"temperature", "hot"}},
       R"({"error":{"message":"Invalid temperature 'hot': use a number from 0 to 1","type":"invalid_request_error",)"
       R"("param":"temperature","code":"invalid_value"}})"},
      {{{"response_format", "verbose_json"}, {"stream", "on"}},
       R"({"error":{"message":"Streaming is not supported for response_format 'verbose_json': use json, text or )"
       R"(diarized_json, or send stream=false","type":"invalid_request_error","param":"stream",)"
       R"("code":"unsupported_value"}})"},
  };
  for (const auto& c : cases) {
    auto request = read_transcription_request(c.fields);
    ASSERT_FALSE(request) << c.body;
    // Every refusal here is a client error with status 400, which to_json renders with type
    // invalid_request_error.
    EXPECT_EQ(request.error().status, 400u);
    EXPECT_EQ(compact_json(to_json(request.error())), c.body);
  }
}

// Status 503 gives type server_error, and an absent param or code is written as JSON null rather
// than left out.
TEST(ApiErrorJson, ServerFaultsAreServerErrorsWithNulls) {
  EXPECT_EQ(compact_json(to_json(ApiError{503, "Failed to load model: x", std::nullopt, std::nullopt})),
            R"({"error":{"message":"Failed to load model: x","type":"server_error","param":null,"code":null}})");
  // The type switches between 499 and 500: statuses below 500 are client errors.
  EXPECT_EQ(error_type(499), "invalid_request_error");
  EXPECT_EQ(error_type(500), "server_error");
}

// Two sentence segments whose final "." is a separate word entry. duration (1.5) and audio_seconds
// (1.75) differ, so each body shows which of the two it uses.
TranscriptionResult two_sentences() {
  TranscriptionResult t;
  t.full_text = "Hello world. Fine.";
  t.segments.push_back(Segment{"Hello world.", 0.32, 0.56, {{"Hello", 0.32, 0.4}, {"world", 0.4, 0.48}, {".", 0.48, 0.56}}});
  t.segments.push_back(Segment{"Fine.", 1.0, 1.5, {{"Fine", 1.0, 1.4}, {".", 1.4, 1.5}}});
  t.duration = 1.5;
  t.audio_seconds = 1.75;
  return t;
}

TEST(Bodies, JsonAndText) {
  // json_body bills audio_seconds rounded up, so 1.75 gives 2 seconds; duration's 1.5 is not used.
  EXPECT_EQ(compact_json(json_body(two_sentences())),
            R"({"text":"Hello world. Fine.","usage":{"type":"duration","seconds":2}})");
  // text_body is full_text followed by one newline.
  EXPECT_EQ(text_body(two_sentences()), "Hello world. Fine.\n");
}

TEST(Bodies, VerboseJsonWithAndWithoutWords) {
  // duration is the recording's length; segment texts start with a space;
  // the words leave the punctuation marks out.
  const std::string head = R"({"task":"transcribe","language":"auto","duration":1.75,"text":"Hello world. Fine.",)";
  // Every segment carries the same fixed values for seek, tokens, temperature, avg_logprob,
  // compression_ratio and no_speech_prob.
  const std::string segments =
      R"("segments":[{"id":0,"seek":0,"start":0.32,"end":0.56,"text":" Hello world.","tokens":[],"temperature":0.0,)"
      R"("avg_logprob":0.0,"compression_ratio":1.0,"no_speech_prob":0.0},)"
      R"({"id":1,"seek":0,"start":1.0,"end":1.5,"text":" Fine.","tokens":[],"temperature":0.0,)"
      R"("avg_logprob":0.0,"compression_ratio":1.0,"no_speech_prob":0.0}])";
  const std::string usage = R"("usage":{"type":"duration","seconds":2})";
  // With the flag false the words array is left out entirely, not written empty.
  EXPECT_EQ(compact_json(verbose_json_body(two_sentences(), false)), head + segments + "," + usage + "}");
  // With the flag true, words come after segments and before usage. Both "." entries are dropped,
  // leaving three words.
  EXPECT_EQ(compact_json(verbose_json_body(two_sentences(), true)),
            head + segments +
                R"(,"words":[{"word":"Hello","start":0.32,"end":0.4},{"word":"world","start":0.4,"end":0.48},)"
                R"({"word":"Fine","start":1.0,"end":1.4}],)" + usage + "}");
  // A default result still yields every key: empty segments and words arrays, duration 0.0 and 0
  // billed seconds.
  TranscriptionResult empty;
  EXPECT_EQ(compact_json(verbose_json_body(empty, true)),
            R"({"task":"transcribe","language":"auto","duration":0.0,"text":"","segments":[],"words":[],)"
            R"("usage":{"type":"duration","seconds":0}})");
}

TEST(Bodies, DiarizedJson) {
  // Each segment lies inside one turn: 0.32–0.56 within 0.0–0.7 (raw number 3), and 1.0–1.5 within
  // 0.9–2.0 (raw number 8). The expected labels Speaker 1 and Speaker 2 therefore show the raw
  // numbers are not used as labels.
  const diarizer::DiarizationResult d{0.5, 2, {{0.0, 0.7, 3}, {0.9, 2.0, 8}}};
  const auto merged = merge::merge_results(two_sentences(), d, 1.0, true);
  // Unlike verbose_json, diarized segment texts have no leading space and ids are "seg_N" strings.
  // Duration and usage come from the 2.5 passed in, not from the result, and 2.5 bills as 3.
  EXPECT_EQ(compact_json(diarized_json_body(merged, 2.5)),
            R"({"task":"transcribe","duration":2.5,"text":"Hello world. Fine.","segments":[)"
            R"({"id":"seg_0","start":0.32,"end":0.56,"text":"Hello world.","speaker":"Speaker 1","type":"transcript.text.segment"},)"
            R"({"id":"seg_1","start":1.0,"end":1.5,"text":"Fine.","speaker":"Speaker 2","type":"transcript.text.segment"}],)"
            R"("usage":{"type":"duration","seconds":3}})");
  // Whole seconds rounded up, as billed; never negative.
  EXPECT_EQ(compact_json(duration_usage(12.0)), R"({"type":"duration","seconds":12})");
  // 12.0 is already whole and stays 12, while the extra 0.001 is enough to reach 13.
  EXPECT_EQ(compact_json(duration_usage(12.001)), R"({"type":"duration","seconds":13})");
  EXPECT_EQ(compact_json(duration_usage(-1.0)), R"({"type":"duration","seconds":0})");
  // The streamed answer's last event counts it the same way.
  EXPECT_EQ(done_event("Hello world.", 12.34),
            "data: {\"type\":\"transcript.text.done\",\"text\":\"Hello world.\","
            "\"usage\":{\"type\":\"duration\",\"seconds\":13}}\n\n");
}

TEST(ModelList, OneModel) {
  // The list holds a single entry for the name given. created is taken from the second argument,
  // and owned_by is fixed to "orvella".
  EXPECT_EQ(compact_json(model_list("nvidia/parakeet-tdt-0.6b-v3-onnx", 1700000000)),
            R"({"object":"list","data":[{"id":"nvidia/parakeet-tdt-0.6b-v3-onnx","object":"model",)"
            R"("created":1700000000,"owned_by":"orvella"}]})");
}

}  // namespace
}  // namespace orvella::openai
