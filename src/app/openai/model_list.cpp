/*
 * Builds OpenAI-shaped model JSON: a single model object, and a list that wraps exactly one of
 * them.
 */
#include "src/app/openai/model_list.h"

namespace orvella::openai {

nlohmann::ordered_json model_object(std::string_view id, std::int64_t created) {
  nlohmann::ordered_json model;
  model["id"] = id;
  model["object"] = "model";
  model["created"] = created;
  model["owned_by"] = "orvella";
  return model;
}

nlohmann::ordered_json model_list(std::string_view id, std::int64_t created) {
  nlohmann::ordered_json j;
  j["object"] = "list";
  // The list always holds one entry, for the id given.
  j["data"] = nlohmann::ordered_json::array({model_object(id, created)});
  return j;
}

}  // namespace orvella::openai
