#pragma once
// What `orvella --version` prints: the release, the commit it was built from,
// and the ONNX Runtime the process would use (loaded to ask it).

#include <string>

namespace orvella {

// "orvella 0.0.3 (commit 1a2b3c4d5e6f)\nONNX Runtime 1.29.0\n", or for the
// runtime the reason it cannot be used ("ONNX Runtime: not available (...)").
std::string version_text();

}  // namespace orvella
