// Native failures in OpenAI's error shape: statuses and messages kept, param
// and code added.

#include "src/app/handlers/openai_error_response.h"

#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "common/json_text.h"

namespace orvella::handlers {
namespace {

using boost::beast::http::status;

std::string shaped(const openai::ApiError& error) { return compact_json(openai::to_json(error)); }

TEST(ApiErrorFromEngine, EveryKind) {
  struct Case {
    EngineErrorKind kind;
    bool in_diarization;
    unsigned status;
    const char* body;
  };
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
  };
  for (const auto& c : cases) {
    const auto error = api_error_from_engine(c.kind, c.in_diarization, "m");
    EXPECT_EQ(error.status, c.status) << c.body;
    EXPECT_EQ(shaped(error), c.body);
    // Only a busy server says when to come back.
    const bool busy = c.kind == EngineErrorKind::Overloaded;
    EXPECT_EQ(api_error_response(error)[boost::beast::http::field::retry_after], busy ? "10" : "") << c.body;
  }
}

TEST(ApiErrorFromIntake, KeepsStatusAndMessage) {
  http::Response boundary{status::bad_request, 11};
  boundary.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  boundary.body() = "Invalid `boundary` for `multipart/form-data` request";
  struct Case {
    http::Response native;
    const char* body;
  };
  const Case cases[] = {
      {boundary,
       R"({"error":{"message":"Invalid `boundary` for `multipart/form-data` request","type":"invalid_request_error",)"
       R"("param":null,"code":"invalid_multipart_form"}})"},
      {error_response(status::bad_request, "Bad Request", "No file provided"),
       R"({"error":{"message":"No file provided","type":"invalid_request_error","param":"file","code":"missing_file"}})"},
      {error_response(status::bad_request, "Bad Request", "Failed to read file: cut"),
       R"({"error":{"message":"Failed to read file: cut","type":"invalid_request_error","param":"file",)"
       R"("code":"unreadable_file"}})"},
      {error_response(status::internal_server_error, "Internal Server Error", "Failed to write temp file: full"),
       R"({"error":{"message":"Failed to write temp file: full","type":"server_error","param":null,)"
       R"("code":"upload_storage_error"}})"},
  };
  for (const auto& c : cases) {
    const auto error = api_error_from_intake(c.native);
    EXPECT_EQ(error.status, c.native.result_int());
    EXPECT_EQ(shaped(error), c.body);
  }
}

}  // namespace
}  // namespace orvella::handlers
