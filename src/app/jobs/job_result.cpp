/*
 * Stores a finished job's result as versioned JSON and renders it in the formats each task offers.
 * encode_job_result writes the run's flags plus a transcription part, a diarization part or both,
 * each as compact positional arrays. decode_job_result accepts only the current version, a known
 * task and exactly the parts that task produces. render_job_result builds the chosen format from
 * those parts: the engine or merge JSON, an OpenAI-style body, or subtitle text.
 */
#include "src/app/jobs/job_result.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "src/app/openai/speaker_labels.h"
#include "src/app/openai/subtitles.h"
#include "src/app/openai/transcription_bodies.h"
#include "src/engines/merge/merge.h"

namespace orvella::jobs {
namespace {

using nlohmann::json;

// Raised whenever the layout changes; a reader knows every earlier one.
constexpr int CODEC_VERSION = 1;

// These are the formats a job of each task can be fetched in; result_formats picks the list by
// task.
constexpr std::array<std::string_view, 5> TRANSCRIBE_FORMATS = {"json", "text", "srt", "vtt", "verbose_json"};
constexpr std::array<std::string_view, 1> DIARIZE_FORMATS = {"json"};
constexpr std::array<std::string_view, 6> INFERENCE_FORMATS = {"json", "text",         "srt",
                                                               "vtt",  "verbose_json", "diarized_json"};

// A number as written; JSON has no NaN or infinity, which are kept as null.
double number(const json& value) {
  // This pairs with the dump, which writes NaN and infinity as null, so both read back as NaN.
  return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>();
}

json encode_transcription(const transcriber::TranscriptionResult& result) {
  json segments = json::array();
  for (const auto& segment : result.segments) {
    json words = json::array();
    for (const auto& word : segment.words) words.push_back({word.word, word.start, word.end});
    // Each segment is [text, start, end, words] and each word is [word, start, end];
    // decode_transcription reads these same indexes.
    segments.push_back({segment.text, segment.start, segment.end, std::move(words)});
  }
  const auto& runtime = result.runtime;
  // runtime is the array [load_time, transcription_time, total_time, model, chunks], in the order
  // decode_transcription reads it back.
  return {{"full_text", result.full_text},
          {"segments", std::move(segments)},
          {"language", result.language},
          {"language_probability", result.language_probability},
          {"duration", result.duration},
          {"audio_seconds", result.audio_seconds},
          {"runtime",
           {runtime.load_time, runtime.transcription_time, runtime.total_time, runtime.model, runtime.chunks}}};
}

transcriber::TranscriptionResult decode_transcription(const json& object) {
  transcriber::TranscriptionResult result;
  result.full_text = object.at("full_text").get<std::string>();
  for (const auto& item : object.at("segments")) {
    transcriber::Segment segment{item.at(0).get<std::string>(), number(item.at(1)), number(item.at(2)), {}};
    for (const auto& word : item.at(3))
      segment.words.push_back({word.at(0).get<std::string>(), number(word.at(1)), number(word.at(2))});
    result.segments.push_back(std::move(segment));
  }
  result.language = object.at("language").get<std::string>();
  result.language_probability = number(object.at("language_probability"));
  result.duration = number(object.at("duration"));
  result.audio_seconds = number(object.at("audio_seconds"));
  const auto& runtime = object.at("runtime");
  result.runtime = {number(runtime.at(0)), number(runtime.at(1)), number(runtime.at(2)),
                    runtime.at(3).get<std::string>(), runtime.at(4).get<std::uint64_t>()};
  return result;
}

json encode_diarization(const diarizer::DiarizationResult& result) {
  json segments = json::array();
  // Diarization segments are [start, end, speaker], and speaker names are [label, name] pairs
  // taken from the map.
  for (const auto& segment : result.segments) segments.push_back({segment.start, segment.end, segment.speaker});
  json names = json::array();
  for (const auto& [label, name] : result.speaker_names) names.push_back({label, name});
  return {{"analysis_duration_seconds", result.analysis_duration_seconds},
          {"unique_speakers", result.unique_speakers},
          {"segments", std::move(segments)},
          {"audio_seconds", result.audio_seconds},
          {"speaker_names", std::move(names)}};
}

diarizer::DiarizationResult decode_diarization(const json& object) {
  diarizer::DiarizationResult result;
  result.analysis_duration_seconds = number(object.at("analysis_duration_seconds"));
  result.unique_speakers = object.at("unique_speakers").get<std::uint64_t>();
  for (const auto& item : object.at("segments"))
    result.segments.push_back({number(item.at(0)), number(item.at(1)), item.at(2).get<std::uint64_t>()});
  result.audio_seconds = number(object.at("audio_seconds"));
  for (const auto& item : object.at("speaker_names"))
    result.speaker_names.emplace(item.at(0).get<std::uint64_t>(), item.at(1).get<std::string>());
  return result;
}

std::string transcript_format(const transcriber::TranscriptionResult& result, std::string_view format,
                              bool word_timestamps) {
  // Any format other than text, srt or vtt, such as "verbose_json", gets the verbose JSON body.
  if (format == "text") return openai::text_body(result);
  // srt and vtt are built from the same cues and differ only in the writer.
  if (format == "srt") return openai::to_srt(openai::build_cues(result.segments));
  if (format == "vtt") return openai::to_vtt(openai::build_cues(result.segments));
  return compact_json(openai::verbose_json_body(result, word_timestamps));
}

}  // namespace

std::string encode_job_result(const JobResult& result) {
  json object{{"version", CODEC_VERSION},
              {"task", to_string(result.task)},
              {"word_timestamps", result.word_timestamps},
              {"word_speakers", result.word_speakers},
              {"parallel", result.parallel},
              {"elapsed_seconds", result.elapsed_seconds}};
  // Only the parts the run produced are written; an absent optional leaves no key.
  if (result.transcription) object["transcription"] = encode_transcription(*result.transcription);
  if (result.diarization) object["diarization"] = encode_diarization(*result.diarization);
  // Invalid UTF-8 is repaired as every JSON answer repairs it.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text that is not JSON, a non-object, a wrong version or task, and any missing or mistyped key
// all yield nullopt.
std::optional<JobResult> decode_job_result(const std::string& text) {
  auto object = json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  try {
    // A text of another version is rejected rather than read with the wrong layout.
    if (object.at("version").get<int>() != CODEC_VERSION) return std::nullopt;
    JobResult result;
    auto task = parse_task(object.at("task").get<std::string>());
    if (!task) return std::nullopt;
    result.task = *task;
    result.word_timestamps = object.at("word_timestamps").get<bool>();
    result.word_speakers = object.at("word_speakers").get<bool>();
    result.parallel = object.at("parallel").get<bool>();
    result.elapsed_seconds = number(object.at("elapsed_seconds"));
    if (object.contains("transcription")) result.transcription = decode_transcription(object.at("transcription"));
    if (object.contains("diarization")) result.diarization = decode_diarization(object.at("diarization"));
    // Transcribe must carry only a transcription, Diarize only a diarization, and Inference both.
    // render_job_result relies on this pairing when it dereferences the parts.
    const bool transcribed = result.task != JobTask::Diarize;
    const bool diarized = result.task != JobTask::Transcribe;
    if (transcribed != result.transcription.has_value() || diarized != result.diarization.has_value())
      return std::nullopt;
    return result;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::span<const std::string_view> result_formats(JobTask task) {
  switch (task) {
    case JobTask::Transcribe:
      return TRANSCRIBE_FORMATS;
    case JobTask::Diarize:
      return DIARIZE_FORMATS;
    case JobTask::Inference:
      break;
  }
  // Inference, and any value outside the three cases, gets the full list after the switch.
  return INFERENCE_FORMATS;
}

std::string_view result_content_type(std::string_view format) {
  if (format == "text") return "text/plain; charset=utf-8";
  if (format == "srt") return "application/x-subrip; charset=utf-8";
  if (format == "vtt") return "text/vtt; charset=utf-8";
  // json, verbose_json and diarized_json all fall through to application/json.
  return "application/json";
}

std::string render_job_result(const JobResult& result, std::string_view format) {
  switch (result.task) {
    case JobTask::Transcribe:
      // For a transcription, "json" is the engine's own JSON; every other format goes through
      // transcript_format.
      if (format == "json") return compact_json(transcriber::to_json(*result.transcription));
      return transcript_format(*result.transcription, format, result.word_timestamps);
    case JobTask::Diarize:
      // A diarization has only its own JSON, whatever format is asked for.
      return compact_json(diarizer::to_json(*result.diarization));
    case JobTask::Inference:
      break;
  }
  const auto& transcription = *result.transcription;
  const auto& diarization = *result.diarization;
  if (format == "json") {
    // For a combined run, "json" merges the two results with the run's elapsed time and parallel
    // flag. It then assigns speakers to words when word_speakers was set.
    auto merged = merge::merge_results(transcription, diarization, result.elapsed_seconds, result.parallel);
    if (result.word_speakers) merge::attribute_words(merged, diarization);
    return compact_json(merge::to_json(merged));
  }
  if (format == "diarized_json") {
    // "diarized_json" builds the speaker-labelled transcript from both parts and passes the
    // transcription's audio_seconds to the body.
    const auto for_api = openai::diarized_transcript(transcription, diarization, result.elapsed_seconds);
    return compact_json(openai::diarized_json_body(for_api, transcription.audio_seconds));
  }
  // Other formats of a combined run ignore the diarization and render the transcription alone.
  return transcript_format(transcription, format, result.word_timestamps);
}

}  // namespace orvella::jobs
