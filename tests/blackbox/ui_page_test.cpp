// GET /ui and its files on the real binary: the bytes of src/ui/web exactly
// as built in, each with its content type, the page's security policy on
// every answer, HEAD as GET, and the neighbouring paths left to the rest of
// the route table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include "src/handlers/ui.h"
#include "src/ui/assets.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace orvella::testing {
namespace {

// The exact body of GET /; the table below checks that the /ui routes leave the root's answer
// unchanged.
const std::string HEALTH_BODY = R"({"status":"healthy","service":"Orvella API by Brindlewick","version":"0.0.3"})";
// The route table's fallback body, expected for every path under /ui that matches no built-in
// file.
const std::string NOT_FOUND_BODY = R"({"error":"Not Found","message":"The requested endpoint does not exist"})";
// The page files in the source tree; the served bytes are compared against these, so an edit here
// shows up as a mismatch until the binary is rebuilt.
const std::filesystem::path WEB_DIR = std::filesystem::path(ORVELLA_SOURCE_DIR) / "src/ui/web";

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string, so the
// comparison fails rather than throwing.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One server serves every test in the suite: it is started once in SetUpTestSuite and stopped in
// TearDownTestSuite.
class UiPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<ServerProcess>(ServerOptions{.args = {"--host", "127.0.0.1"}});
    ASSERT_TRUE(server_->wait_until_ready()) << server_->stderr_text();
  }
  static void TearDownTestSuite() { server_.reset(); }
  static std::uint16_t port() { return server_->port(); }

  // Both headers must be on every answer from the page; the policy is compared with the handler's
  // own constant, so changing the policy does not need a change here.
  static void expect_page_headers(const HttpReply& reply) {
    EXPECT_EQ(reply.header("Content-Security-Policy"), handlers::UI_CONTENT_SECURITY_POLICY);
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  }

  static std::unique_ptr<ServerProcess> server_;
};
// The static member needs this definition outside the class.
std::unique_ptr<ServerProcess> UiPage::server_;

// The names built into the binary must equal the directory listing, so a file added to or removed
// from src/ui/web without a rebuild fails here; the listing is not recursive, so only top-level
// files are checked.
TEST_F(UiPage, ServesEveryPageFileAsItIsInTheSourceTree) {
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::directory_iterator(WEB_DIR)) on_disk.insert(entry.path().filename());
  std::set<std::string> built_in;
  for (const auto& asset : ui::assets()) built_in.insert(std::string(asset.name));
  EXPECT_EQ(built_in, on_disk);

  HttpClient client(port());
  for (const auto& name : on_disk) {
    SCOPED_TRACE(name);
    auto reply = client.get("/ui/" + name);
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, file_bytes(WEB_DIR / name));
    // This ties the header to the helper; the next test pins the helper's actual values.
    EXPECT_EQ(reply.header("Content-Type"), handlers::content_type_for(name));
    expect_page_headers(reply);
  }
}

TEST_F(UiPage, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* content_type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      // Module scripts are refused by browsers under any other type.
      {"app.js", "text/javascript; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
  };
  HttpClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client.get(std::string("/ui/") + c.name).header("Content-Type"), c.content_type);
  }
  // No built-in asset has an unknown extension, so the fallback is checked on the helper directly.
  EXPECT_EQ(handlers::content_type_for("notes.bin"), "application/octet-stream");
}

TEST_F(UiPage, PageAnswersAtUiWithAndWithoutSlash) {
  HttpClient client(port());
  const auto page = file_bytes(WEB_DIR / "index.html");
  // The query string must not affect routing.
  for (const char* target : {"/ui", "/ui/", "/ui?from=bookmark"}) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, page);
    EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
    expect_page_headers(reply);
  }
}

TEST_F(UiPage, HeadAnswersLikeGetWithoutBody) {
  HttpClient client(port());
  auto get = client.get("/ui/app.js");
  auto head = client.request("HEAD", "/ui/app.js");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // HEAD has no body but must announce the length the GET body has.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
  expect_page_headers(head);
}

TEST_F(UiPage, OtherPathsAndMethodsKeepTheirAnswers) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    std::string body;
  };
  // "/ui/../health" must not be normalised into /health, the web directory path is not exposed,
  // /UI is case-sensitive, and other methods get 405 with an empty body.
  const Case cases[] = {
      {"GET", "/", 200, HEALTH_BODY},
      {"GET", "/ui/missing.js", 404, NOT_FOUND_BODY},
      {"GET", "/ui/../health", 404, NOT_FOUND_BODY},
      {"GET", "/ui/web/index.html", 404, NOT_FOUND_BODY},
      {"GET", "/UI", 404, NOT_FOUND_BODY},
      {"POST", "/ui", 405, ""},
      {"DELETE", "/ui/app.js", 405, ""},
  };
  HttpClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // GET goes out without a body; every other method carries the one-byte body "x" as text/plain.
    auto reply = client.request(c.method, c.target, std::string(c.method) == "GET" ? "" : "x", "text/plain");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // The policy belongs to the page's own answers only.
    EXPECT_FALSE(reply.has_header("Content-Security-Policy"));
  }
}

}  // namespace
}  // namespace orvella::testing
