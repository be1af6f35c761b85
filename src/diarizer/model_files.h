#pragma once
// The files the diarization engine will load, checked without loading them,
// for the readiness answer.

#include <filesystem>
#include <string>
#include <vector>

namespace orvella::diarizer {

// Of the segmentation and the embedding model, those that are not regular
// files in the model directory now, in that order, by their file names.
// Never fails; nothing is opened.
std::vector<std::string> missing_model_files(const std::filesystem::path& model_dir);

}  // namespace orvella::diarizer
