// Native failures in OpenAI's error shape: statuses and messages kept, param
// and code added.

#include "src/app/handlers/openai_error_response.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "common/json_text.h"

namespace orvella::handlers {
namespace {

using boost::beast::http::status;

// Renders an error in its compact wire form, so a whole body can be compared as one string.
std::string shaped(const openai::ApiError& error) { return compact_json(openai::to_json(error)); }

TEST(ApiErrorFromEngine, EveryKind) {
  // One engine failure kind, whether it happened during diarization, and the status and body
  // expected for it.
  struct Case {
    EngineErrorKind kind;
    bool in_diarization;
    unsigned status;
    const char* body;
  };
  // The diarization flag changes only the code of ProcessingError, from transcription_error to
  // diarization_error; for the other kinds here it has no effect. Audio and FFmpeg failures are
  // 400 client errors with param "file". Canceled reports like IoError: 500 with code io_error.
  // Overloaded is 503 with code server_busy.
  const Case cases[] = {
      {EngineErrorKind::ModelNotFound, true, 503,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"model_not_found"}})"},
      {EngineErrorKind::ModelLoadError, false, 503,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"model_load_error"}})"},
      {EngineErrorKind::AudioLoadError, false, 400,
       R"({"error":{"message":"m","type":"invalid_request_error","param":"file","code":"audio_load_error"}})"},
      {EngineErrorKind::ProcessingError, false, 500,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"transcription_error"}})"},
      {EngineErrorKind::ProcessingError, true, 500,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"diarization_error"}})"},
      {EngineErrorKind::FFmpegError, true, 400,
       R"({"error":{"message":"m","type":"invalid_request_error","param":"file","code":"ffmpeg_error"}})"},
      {EngineErrorKind::IoError, false, 500,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"io_error"}})"},
      {EngineErrorKind::Overloaded, false, 503,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"server_busy"}})"},
      {EngineErrorKind::Canceled, true, 500,
       R"({"error":{"message":"m","type":"server_error","param":null,"code":"io_error"}})"},
  };
  for (const auto& c : cases) {
    // "m" must pass through unchanged as the message of every body.
    const auto error = api_error_from_engine(c.kind, c.in_diarization, "m");
    EXPECT_EQ(error.status, c.status) << c.body;
    EXPECT_EQ(shaped(error), c.body);
    // Only a busy server says when to come back.
    const bool busy = c.kind == EngineErrorKind::Overloaded;
    // Reading a header the response lacks gives an empty string, so every kind except Overloaded
    // expects "".
    EXPECT_EQ(api_error_response(error)[boost::beast::http::field::retry_after], busy ? "10" : "") << c.body;
  }
}

// Every intake failure keeps its native status and message, has a code of its
// own, and closes the connection exactly when the native answer does.
TEST(ApiErrorFromIntake, EachFailureKeepsItsStatusCodeAndClose) {
  using Kind = IntakeError::Kind;
  // closes says whether the answer must end the connection.
  struct Case {
    IntakeError error;
    bool closes;
    const char* body;
  };
  // Only the stalled body and the oversized upload close the connection. Both temp-file failures
  // share code upload_storage_error with type server_error. The refusals about the upload itself
  // name "file" as param.
  const Case cases[] = {
      {{Kind::NotMultipartForm, "Invalid `boundary` for `multipart/form-data` request"}, false,
       R"({"error":{"message":"Invalid `boundary` for `multipart/form-data` request","type":"invalid_request_error",)"
       R"("param":null,"code":"invalid_multipart_form"}})"},
      {{Kind::NoFile, "No file provided"}, false,
       R"({"error":{"message":"No file provided","type":"invalid_request_error","param":"file","code":"missing_file"}})"},
      {{Kind::UnreadableFile, "Failed to read file: cut"}, false,
       R"({"error":{"message":"Failed to read file: cut","type":"invalid_request_error","param":"file",)"
       R"("code":"unreadable_file"}})"},
      {{Kind::UnusableFileName, "Invalid file name"}, false,
       R"({"error":{"message":"Invalid file name","type":"invalid_request_error","param":"file",)"
       R"("code":"invalid_file_name"}})"},
      {{Kind::BodyStalled, "no request data received for 60 seconds"}, true,
       R"({"error":{"message":"no request data received for 60 seconds","type":"invalid_request_error",)"
       R"("param":null,"code":"request_timeout"}})"},
      {{Kind::BodyTooLarge, "Upload larger than the limit of 10 bytes"}, true,
       R"({"error":{"message":"Upload larger than the limit of 10 bytes","type":"invalid_request_error",)"
       R"("param":"file","code":"upload_too_large"}})"},
      {{Kind::TempFileNotCreated, "Failed to create temp file: full"}, false,
       R"({"error":{"message":"Failed to create temp file: full","type":"server_error","param":null,)"
       R"("code":"upload_storage_error"}})"},
      {{Kind::TempFileNotWritten, "Failed to write temp file: full"}, false,
       R"({"error":{"message":"Failed to write temp file: full","type":"server_error","param":null,)"
       R"("code":"upload_storage_error"}})"},
  };
  for (const auto& c : cases) {
    const auto native = intake_error_response(c.error);
    const auto api = api_intake_error_response(c.error);
    // The API answer keeps the native status exactly, so only the body's shape differs between the
    // two.
    EXPECT_EQ(api.result(), native.result()) << c.body;
    EXPECT_EQ(api.body(), c.body);
    // Every API answer is JSON, even where the native answer is plain text.
    EXPECT_EQ(api[boost::beast::http::field::content_type], "application/json");
    // Both answers must agree on keep-alive, so switching to the API shape never changes whether
    // the connection stays open.
    EXPECT_EQ(api.keep_alive(), !c.closes) << c.body;
    EXPECT_EQ(native.keep_alive(), !c.closes) << c.body;
  }
}

TEST(IntakeErrorResponse, NativeAnswers) {
  using Kind = IntakeError::Kind;
  // The native status, content type and body expected for one intake failure.
  struct Case {
    IntakeError error;
    unsigned status;
    const char* content_type;
    const char* body;
  };
  // A bad multipart form gets its message as plain text. The other failures get a JSON object
  // pairing the status's reason phrase with the message, at statuses 400, 408, 413 and 500.
  const Case cases[] = {
      {{Kind::NotMultipartForm, "Invalid `boundary` for `multipart/form-data` request"}, 400,
       "text/plain; charset=utf-8", "Invalid `boundary` for `multipart/form-data` request"},
      {{Kind::NoFile, "No file provided"}, 400, "application/json",
       R"({"error":"Bad Request","message":"No file provided"})"},
      {{Kind::UnusableFileName, "bad name"}, 400, "application/json", R"({"error":"Bad Request","message":"bad name"})"},
      {{Kind::BodyStalled, "stalled"}, 408, "application/json", R"({"error":"Request Timeout","message":"stalled"})"},
      {{Kind::BodyTooLarge, "big"}, 413, "application/json", R"({"error":"Payload Too Large","message":"big"})"},
      {{Kind::TempFileNotCreated, "disk"}, 500, "application/json",
       R"({"error":"Internal Server Error","message":"disk"})"},
  };
  for (const auto& c : cases) {
    const auto native = intake_error_response(c.error);
    EXPECT_EQ(native.result_int(), c.status) << c.body;
    EXPECT_EQ(native[boost::beast::http::field::content_type], c.content_type) << c.body;
    EXPECT_EQ(native.body(), c.body);
  }
}

}  // namespace
}  // namespace orvella::handlers
