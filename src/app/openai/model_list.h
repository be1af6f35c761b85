#pragma once
// The body of GET /v1/models: the one transcription model this server runs,
// in the shape of OpenAI's model list.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvella::openai {

// {"id":id,"object":"model","created":created,"owned_by":"orvella"}
// created is in seconds since the Unix epoch.
nlohmann::ordered_json model_object(std::string_view id, std::int64_t created);

// {"object":"list","data":[model_object(id, created)]}
nlohmann::ordered_json model_list(std::string_view id, std::int64_t created);

}  // namespace orvella::openai
