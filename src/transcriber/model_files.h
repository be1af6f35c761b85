#pragma once
// The files the transcription engine will load, checked without loading
// them, for the readiness answer.

#include <filesystem>
#include <string>
#include <vector>

namespace orvella::transcriber {

// The default model fetch's names for the two networks (the int8 export); the
// recognizer accepts the other names of its search as well.
inline constexpr const char* DEFAULT_ENCODER_FILE = "encoder-model.int8.onnx";
inline constexpr const char* DEFAULT_DECODER_JOINT_FILE = "decoder_joint-model.int8.onnx";

// Of vocab.txt, the encoder and the decoder-joint network in the model
// folder (each network found as the recognizer finds it, under any accepted
// name), those that are not regular files now; in that order, relative to
// the model directory with "/" separators. A missing network is named by the
// default file name above. Never fails; nothing is opened.
std::vector<std::string> missing_model_files(const std::filesystem::path& model_dir);

}  // namespace orvella::transcriber
