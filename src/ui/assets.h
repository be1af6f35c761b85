#pragma once
// The files of the transcript page (src/ui/web), compiled into the binary at
// build time by embed_files.cmake, so the server reads nothing from disk to
// serve them and the page needs nothing from the network.

#include <span>
#include <string_view>

namespace orvella::ui {

struct Asset {
  std::string_view name;   // file name, e.g. "app.js"
  std::string_view bytes;  // the file's content
};

// Every page file, sorted by name. The bytes live for the whole program.
std::span<const Asset> assets();

}  // namespace orvella::ui
