/*
 * Serves the page's built-in files. ui_routes makes one route per asset plus two more for
 * index.html, and each route's handler answers with the asset's bytes and the page's security
 * headers.
 */
#include "src/handlers/ui.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "src/ui/assets.h"

namespace orvella::handlers {
namespace {

namespace beast_http = boost::beast::http;

constexpr std::string_view PAGE = "index.html";

http::Handler serve(const ui::Asset& asset) {
  // The handler keeps a reference to the asset, so the asset must outlive every route built from
  // it.
  return [&asset](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
    // 11 is HTTP/1.1 in Beast's version numbering.
    http::Response response{beast_http::status::ok, 11};
    response.set(beast_http::field::content_type, content_type_for(asset.name));
    response.set("Content-Security-Policy", UI_CONTENT_SECURITY_POLICY);
    response.set("X-Content-Type-Options", "nosniff");
    // The files change with the binary: the browser asks again each time.
    response.set(beast_http::field::cache_control, "no-cache");
    response.body() = std::string(asset.bytes);
    co_return response;
  };
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
  };
  // The first matching extension wins, and the match is case-sensitive: style.css gives text/css,
  // but LOGO.PNG falls through to application/octet-stream.
  for (const auto& type : TYPES)
    if (file_name.ends_with(type.extension)) return type.content_type;
  return "application/octet-stream";
}

std::vector<UiRoute> ui_routes() {
  std::vector<UiRoute> routes;
  for (const auto& asset : ui::assets()) {
    // index.html thus gets three routes: /ui, /ui/ and /ui/index.html.
    if (asset.name == PAGE) {
      routes.push_back({"/ui", serve(asset)});
      routes.push_back({"/ui/", serve(asset)});
    }
    routes.push_back({"/ui/" + std::string(asset.name), serve(asset)});
  }
  return routes;
}

}  // namespace orvella::handlers
