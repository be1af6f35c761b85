/*
 * Checks how the service turns failures into HTTP answers. error_response builds a JSON body with
 * an "error" reason and a "message", and to_json escapes that text and repairs bytes that are not
 * UTF-8. status_for maps each engine error kind to a status and reason phrase.
 * engine_error_response combines these and adds Retry-After when the server is busy.
 */
#include "src/app/handlers/error_response.h"

#include <string>

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>


namespace orvella::handlers {
namespace {

using boost::beast::http::field;
using boost::beast::http::status;

TEST(ErrorResponse, IsCompactJsonWithReasonAndMessage) {
  const http::Response response = error_response(status::bad_request, "Bad Request", "No file provided");
  EXPECT_EQ(response.result(), status::bad_request);
  EXPECT_EQ(response[field::content_type], "application/json");
  // The body is compact JSON with no spaces, "error" before "message".
  EXPECT_EQ(response.body(), R"({"error":"Bad Request","message":"No file provided"})");
}

// An invalid byte such as 0xFF is replaced by U+FFFD, the three bytes EF BF BD, rather than making
// the answer fail.
TEST(ErrorResponse, EscapesMessagesAndRepairsInvalidUtf8) {
  // Quotes, line feed, tab and backslash are escaped, while valid UTF-8 such as the two bytes of é
  // passes unchanged.
  EXPECT_EQ(to_json({"Internal Server Error", "say \"hi\"\n\tC:\\x \xC3\xA9"}),
            R"({"error":"Internal Server Error","message":"say \"hi\"\n\tC:\\x )"
            "\xC3\xA9\"}");
  // A file name from the client may be any bytes; the answer must still be built.
  EXPECT_EQ(to_json({"Bad Request", "bad \xFF name"}),
            "{\"error\":\"Bad Request\",\"message\":\"bad \xEF\xBF\xBD name\"}");
}

using Kind = EngineError::Kind;

struct KindCase {
  Kind kind;
  status code;
  std::string_view reason;
};

class StatusFor : public testing::TestWithParam<KindCase> {};

TEST_P(StatusFor, MapsEachEngineErrorKind) {
  const StatusAndReason s = status_for(GetParam().kind);
  EXPECT_EQ(s.status, GetParam().code);
  EXPECT_EQ(s.reason, GetParam().reason);
}

// Model problems and a busy server give 503, bad audio and FFmpeg failures give 400, and
// processing, I/O and canceled calls give 500.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusFor,
    testing::Values(KindCase{Kind::ModelNotFound, status::service_unavailable, "Service Unavailable"},
                    KindCase{Kind::ModelLoadError, status::service_unavailable, "Service Unavailable"},
                    KindCase{Kind::AudioLoadError, status::bad_request, "Bad Request"},
                    KindCase{Kind::ProcessingError, status::internal_server_error,
                             "Internal Server Error"},
                    KindCase{Kind::FFmpegError, status::bad_request, "Bad Request"},
                    KindCase{Kind::IoError, status::internal_server_error, "Internal Server Error"},
                    KindCase{Kind::Overloaded, status::service_unavailable, "Service Unavailable"},
                    // Read as the I/O error it was once reported as.
                    KindCase{Kind::Canceled, status::internal_server_error, "Internal Server Error"}));

TEST(EngineErrorResponse, ServerBusyTellsWhenToComeBack) {
  // Only Overloaded adds Retry-After, set to 10 seconds. Another kind leaves the header absent,
  // which Beast reads back as an empty string.
  const auto busy = engine_error_response(EngineError{Engine::Transcriber, Kind::Overloaded, "x"}, "Server busy: x");
  EXPECT_EQ(busy.result(), status::service_unavailable);
  EXPECT_EQ(busy[boost::beast::http::field::retry_after], "10");
  const auto other = engine_error_response(EngineError{Engine::Diarizer, Kind::ModelLoadError, "x"}, "x");
  EXPECT_EQ(other[boost::beast::http::field::retry_after], "");
}

// The overload taking a whole EngineError goes by its kind alone, whichever engine raised it.
TEST(StatusFor, ReadsEngineErrorsByTheirKind) {
  EXPECT_EQ(status_for(EngineError{Engine::Transcriber, Kind::ModelLoadError, "x"}).status,
            status::service_unavailable);
  EXPECT_EQ(status_for(EngineError{Engine::Transcriber, Kind::ProcessingError, "x"}).status,
            status::internal_server_error);
  EXPECT_EQ(status_for(EngineError{Engine::Transcriber, Kind::FFmpegError, "x"}).status, status::bad_request);
  EXPECT_EQ(status_for(EngineError{Engine::Diarizer, Kind::ModelNotFound, "x"}).status, status::service_unavailable);
  EXPECT_EQ(status_for(EngineError{Engine::Diarizer, Kind::AudioLoadError, "x"}).status, status::bad_request);
  EXPECT_EQ(status_for(EngineError{Engine::Diarizer, Kind::IoError, "x"}).status, status::internal_server_error);
  EXPECT_EQ(status_for(EngineError{Engine::Diarizer, Kind::ProcessingError, "x"}).status,
            status::internal_server_error);
  EXPECT_EQ(status_for(EngineError{Engine::Diarizer, Kind::ModelNotFound, "x"}).reason, "Service Unavailable");

  // The second argument becomes the message as given, while the status and reason come from the
  // kind.
  const http::Response response = engine_error_response(
      EngineError{Engine::Diarizer, Kind::FFmpegError, "x"}, "Diarization error: FFmpeg error: No audio stream found in file");
  EXPECT_EQ(response.result(), status::bad_request);
  EXPECT_EQ(response.body(),
            R"({"error":"Bad Request","message":"Diarization error: FFmpeg error: No audio stream found in file"})");
}

}  // namespace
}  // namespace orvella::handlers
