/*
 * Turns one finished chunk report into a compact JSON text and back. encode_chunk writes the
 * chunk's fields by name and each word as a positional [word, start, end] triple. decode_chunk
 * reads exactly that shape. A missing key, a wrong type or a parse error yields nullopt rather
 * than a partial report.
 */
#include "src/app/jobs/chunk_codec.h"

#include <nlohmann/json.hpp>

namespace orvella::jobs {
namespace {

using nlohmann::json;

json encode_words(const std::vector<transcriber::Word>& words) {
  json out = json::array();
  // Positional triples keep the text short for chunks with many words; decode_chunk reads them
  // back by index 0, 1 and 2.
  for (const auto& word : words) out.push_back({word.word, word.start, word.end});
  return out;
}

}  // namespace

std::string encode_chunk(const transcriber::ChunkReport& report) {
  json segments = json::array();
  for (const auto& segment : report.segments)
    segments.push_back({{"text", segment.text},
                        {"start", segment.start},
                        {"end", segment.end},
                        {"words", encode_words(segment.words)}});
  json object{{"index", report.index},   {"total", report.total},
              {"offset", report.offset}, {"length", report.length},
              {"audio_seconds", report.audio_seconds}, {"text", report.text},
              {"segments", std::move(segments)}};
  // Invalid UTF-8 is repaired as every JSON answer repairs it, so the JSON
  // answers of a resumed job stay the same.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<transcriber::ChunkReport> decode_chunk(const std::string& text) {
  // Parsing without exceptions gives a discarded value on bad text, which the is_object check then
  // rejects.
  auto object = json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  try {
    transcriber::ChunkReport report;
    report.index = object.at("index").get<std::size_t>();
    report.total = object.at("total").get<std::size_t>();
    report.offset = object.at("offset").get<double>();
    report.length = object.at("length").get<double>();
    report.audio_seconds = object.at("audio_seconds").get<double>();
    report.text = object.at("text").get<std::string>();
    for (const auto& item : object.at("segments")) {
      transcriber::Segment segment;
      segment.text = item.at("text").get<std::string>();
      segment.start = item.at("start").get<double>();
      segment.end = item.at("end").get<double>();
      for (const auto& word : item.at("words"))
        segment.words.push_back({word.at(0).get<std::string>(), word.at(1).get<double>(), word.at(2).get<double>()});
      report.segments.push_back(std::move(segment));
    }
    return report;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace orvella::jobs
