#pragma once
// The error body OpenAI's API answers with, which its client libraries read:
//   {"error":{"message":...,"type":...,"param":...,"code":...}}
// The status is the one the native endpoints give for the same failure.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvella::openai {

struct ApiError {
  unsigned status = 400;
  std::string message;               // the native endpoints' text for the same failure
  std::optional<std::string> param;  // the form field at fault, if any (null otherwise)
  std::optional<std::string> code;   // a stable snake_case name of the failure (null if none)
};

// "invalid_request_error" for a client's fault (below 500), "server_error" otherwise.
std::string_view error_type(unsigned status);

// Keys message, type, param, code inside "error"; an absent param or code is null.
nlohmann::ordered_json to_json(const ApiError& error);

}  // namespace orvella::openai
