#pragma once
// The body of GET /v1/models: the one transcription model this server runs,
// in the shape of OpenAI's model list.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvella::openai {

// {"id":id,"object":"model","created":created,"owned_by":"orvella"}
// created is in seconds since the Unix epoch.
nlohmann::ordered_json model_object(std::string_view id, std::int64_t created);

// OpenAI's transcription model names (whisper-1, gpt-4o-transcribe,
// gpt-4o-mini-transcribe, gpt-4o-transcribe-diarize): requests naming them
// are answered by this server's model, and GET /v1/models/{name} answers
// for them under the name asked.
inline constexpr std::array<std::string_view, 4> MODEL_ALIASES = {
    "whisper-1", "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "gpt-4o-transcribe-diarize"};

inline bool is_model_alias(std::string_view id) {
  return std::find(MODEL_ALIASES.begin(), MODEL_ALIASES.end(), id) != MODEL_ALIASES.end();
}

// {"object":"list","data":[model_object(id, created)]}
nlohmann::ordered_json model_list(std::string_view id, std::int64_t created);

}  // namespace orvella::openai
