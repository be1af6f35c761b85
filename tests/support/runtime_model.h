#pragma once
// The tiny model the session tests run: tests/data/runtime/add_one.onnx
// (input "x", float [n]; output "y" = x + 1).

#include <filesystem>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace orvella::test {

std::filesystem::path add_one_model();

// Runs the add-one session on `input` and returns its output "y".
// The runtime must have been loaded (a session exists, so it has).
std::vector<float> run_add_one(Ort::Session& session, std::vector<float> input);

}  // namespace orvella::test
