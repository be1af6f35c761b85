#pragma once
// GET /ui: the transcript page, and GET /ui/<file> for each of its files
// (src/ui/assets.h). Every answer carries the page's Content-Security-Policy;
// HEAD answers as GET (the router's rule).

#include <string>
#include <string_view>
#include <vector>

#include "src/http_types.h"

namespace orvella::handlers {

// Only the server itself may serve scripts, styles, images and requests.
// Media may also come from blob: URLs, because the page plays the picked
// recording from the browser's memory instead of uploading it twice.
inline constexpr std::string_view UI_CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "media-src blob:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct UiRoute {
  std::string path;
  http::Handler handler;
};

// "/ui" and "/ui/" for the page (index.html), then "/ui/<name>" for every file.
std::vector<UiRoute> ui_routes();

// The Content-Type of a page file, chosen by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace orvella::handlers
