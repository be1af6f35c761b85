/*
 * Converts an upload form's four flags and its text fields to a stored JSON text and back, so a
 * queued job can rebuild the form it was created from without its file.
 */
#include "src/app/jobs/job_options.h"

#include <nlohmann/json.hpp>

namespace orvella::jobs {

std::string options_json(const handlers::UploadForm& form) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& field : form.text_fields) fields.push_back({field.name, field.value});
  nlohmann::ordered_json object{{"persist_model", form.persist_model},
                                {"word_timestamps", form.word_timestamps},
                                {"force_sequential", form.force_sequential},
                                {"word_speakers", form.word_speakers},
                                {"fields", std::move(fields)}};
  // Invalid UTF-8 in field values is replaced instead of making the dump throw.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<handlers::UploadForm> form_from_options(const std::string& json) {
  auto object = nlohmann::json::parse(json, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  handlers::UploadForm form;
  form.file_name.clear();
  auto flag = [&](const char* name, bool& out) {
    auto it = object.find(name);
    // A missing or non-boolean flag leaves the default of a fresh UploadForm in place.
    if (it != object.end() && it->is_boolean()) out = it->get<bool>();
  };
  flag("persist_model", form.persist_model);
  flag("word_timestamps", form.word_timestamps);
  flag("force_sequential", form.force_sequential);
  flag("word_speakers", form.word_speakers);
  if (auto it = object.find("fields"); it != object.end() && it->is_array()) {
    for (const auto& pair : *it) {
      // One malformed pair rejects the whole text, while a missing or non-array "fields" simply
      // gives no text fields.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
      form.text_fields.push_back({pair[0].get<std::string>(), pair[1].get<std::string>(), false});
    }
  }
  return form;
}

}  // namespace orvella::jobs
