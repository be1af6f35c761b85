// The pure parts of access control, request ids and the metrics text: key
// files, bearer tokens, the constant-time comparison, origins, request-id
// validation and the Prometheus text writer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/access/api_keys.h"
#include "src/app/access/cors.h"
#include "src/app/access/startup.h"
#include "src/app/handlers/openai_models.h"
#include "src/app/metrics/prometheus_text.h"
#include "src/app/metrics/server_metrics.h"
#include "src/http/request_framing.h"
#include "src/http/request_id.h"

namespace orvella {
namespace {

// Reduces entries to their keys so the test can ignore names and administrator flags.
std::vector<std::string> keys_of(const std::vector<access::KeyEntry>& entries) {
  std::vector<std::string> keys;
  for (const auto& entry : entries) keys.push_back(entry.key);
  return keys;
}

// Trace: `"  b \t\r"` trims to `"b"` (carriage return included), the blank line drops, both `"#
// c"` and `"\t#d"` count as comments, and `"last"` counts without a trailing newline. Spaces
// inside a key stay.
TEST(ApiKeyFile, OneKeyPerLineTrimmedWithoutCommentsOrBlanks) {
  EXPECT_EQ(keys_of(access::parse_key_file("a\n  b \t\r\n\n# c\n\t#d\nlast")),
            (std::vector<std::string>{"a", "b", "last"}));
  EXPECT_EQ(keys_of(access::parse_key_file("")), std::vector<std::string>{});
  EXPECT_EQ(keys_of(access::parse_key_file("key with inner space\n")),
            std::vector<std::string>{"key with inner space"});
}

// A line may name its key and mark it as an administrator's; a key without a
// name is known by a hash of it, the same on every start.
TEST(ApiKeyFile, NamedAndAdministratorsKeys) {
  struct Case {
    std::string line;
    access::KeyEntry entry;
  };
  // Per the cases, an `"admin "` or `"admin\t"` prefix marks an administrator. A name may hold
  // letters, digits, dots, underscores and hyphens, and only the first colon splits, so the key
  // keeps later colons. Spaces in the name, an empty key, no colon or a 65-character name all make
  // the whole line the key, named by its hash.
  const Case cases[] = {
      {"alice:sk-1", {"sk-1", "alice"}},
      {"admin ops:sk-2", {"sk-2", "ops", true}},
      {"admin\tops.team_1-x:sk:with:colons", {"sk:with:colons", "ops.team_1-x", true}},
      // Not a name before the colon, or nothing after it: the whole line is the key.
      {"not a name:sk-3", {"not a name:sk-3", access::hashed_key_name("not a name:sk-3")}},
      {"alice:", {"alice:", access::hashed_key_name("alice:")}},
      {"admin sk-4", {"admin sk-4", access::hashed_key_name("admin sk-4")}},
      {std::string(65, 'n') + ":sk-5", {std::string(65, 'n') + ":sk-5", access::hashed_key_name(std::string(65, 'n') + ":sk-5")}},
  };
  // Each line must give exactly one entry. `ASSERT` stops `parsed[0]` from being read when it
  // gives none.
  for (const auto& c : cases) {
    const auto parsed = access::parse_key_file(c.line);
    ASSERT_EQ(parsed.size(), 1u) << c.line;
    EXPECT_EQ(parsed[0], c.entry) << c.line << " -> " << parsed[0].key << " " << parsed[0].name;
  }
  // The first 12 hexadecimal digits of SHA-256("sk-1"): a job's owner must
  // not change between releases.
  EXPECT_EQ(access::hashed_key_name("sk-1"), "key-0f2c10bf3d12");
  // The hashed name is 16 characters, `"key-"` plus 12. It never shows the key's text, repeats for
  // the same key and changes for a one-letter change.
  const auto name = access::hashed_key_name("secret-key");
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.rfind("key-", 0), 0u);
  EXPECT_EQ(name.find("secret"), std::string::npos);
  EXPECT_EQ(name, access::hashed_key_name("secret-key"));
  EXPECT_NE(name, access::hashed_key_name("secret-kez"));
}

TEST(ApiKeys, ConstantTimeEqualityAndBearerTokens) {
  struct Case {
    std::string expected;
    std::string presented;
    bool equal;
  };
  // Any length mismatch is unequal: prefix, extension or repetition. Case matters, and two empty
  // strings are unequal too, so an empty expected key matches nothing.
  for (const auto& c : {Case{"secret", "secret", true}, Case{"secret", "secreT", false}, Case{"secret", "secret2", false},
                        Case{"secret", "secre", false}, Case{"secret", "", false}, Case{"", "", false},
                        Case{"ab", "abab", false}}) {
    EXPECT_EQ(access::constant_time_equal(c.expected, c.presented), c.equal) << c.expected << " " << c.presented;
  }
  struct Token {
    std::string header;
    std::optional<std::string> token;
  };
  // The scheme matches in any case and extra spaces around the token are trimmed. No space after
  // the scheme, an empty token or another scheme gives no token.
  for (const auto& t : {Token{"Bearer abc", "abc"}, Token{"bearer abc", "abc"}, Token{"BEARER  abc ", "abc"},
                        Token{"Bearer ", std::nullopt}, Token{"Bearer", std::nullopt}, Token{"Basic abc", std::nullopt},
                        Token{"Bearerabc", std::nullopt}, Token{"", std::nullopt}}) {
    const auto got = access::bearer_token(t.header);
    // The result is turned into an owned `std::string` for comparison with the expected optional.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, t.token) << t.header;
  }
  auto keys = access::ApiKeys::create({"one", "two"}, std::nullopt);
  ASSERT_TRUE(keys);
  // Any configured key makes a key required.
  EXPECT_TRUE((*keys)->required());
  EXPECT_TRUE((*keys)->accepts("one"));
  EXPECT_TRUE((*keys)->accepts("two"));
  EXPECT_FALSE((*keys)->accepts("three"));
  // The third argument adds administrator keys. `count` covers ordinary and administrator keys
  // together, so `"one"` and `"boss"` give 2.
  auto admins = access::ApiKeys::create({"one"}, std::nullopt, {"boss"});
  ASSERT_TRUE(admins);
  EXPECT_EQ((*admins)->count(), 2u);
  const auto boss = (*admins)->identify("boss");
  ASSERT_TRUE(boss);
  EXPECT_TRUE(boss->admin);
  EXPECT_EQ(boss->name, access::hashed_key_name("boss"));
  EXPECT_FALSE((*admins)->identify("one")->admin);
  // A prefix of a key identifies nobody.
  EXPECT_FALSE((*admins)->identify("bos"));
  auto none = access::ApiKeys::create({}, std::nullopt);
  ASSERT_TRUE(none);
  // With no keys, none is required, yet `accepts` still refuses an empty token.
  EXPECT_FALSE((*none)->required());
  EXPECT_FALSE((*none)->accepts(""));
}

// Accepted: `"*"`, or `http`/`https` with a host, optional port and bracketed IPv6. Refused: an
// empty origin, `"null"`, no scheme, any path or trailing slash, query, user info or empty host.
TEST(CorsOrigins, WhatABrowserSends) {
  for (const char* good : {"*", "http://127.0.0.1:8000", "https://app.example.com", "http://[::1]:3000", "http://a"})
    EXPECT_TRUE(access::is_valid_cors_origin(good)) << good;
  for (const char* bad : {"", "null", "127.0.0.1:8000", "http://", "http://x.test/", "http://x.test/path",
                          "ftp://x.test", "http://x.test?q", "http://user@x.test", "**"})
    EXPECT_FALSE(access::is_valid_cors_origin(bad)) << bad;
}

// The whole 127.x range counts, as does `::1` with or without brackets and exactly `"localhost"`.
// Wildcard addresses and names ending in other domains do not.
TEST(LoopbackHosts, OnlyLoopbackAddressesAndLocalhost) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"})
    EXPECT_TRUE(access::is_loopback_host(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "192.168.1.2", "example.com", "localhost.example.com", ""})
    EXPECT_FALSE(access::is_loopback_host(host)) << host;
}

TEST(LoggableTargets, CredentialsInTheQueryAreRedacted) {
  struct Case {
    std::string target;
    std::string logged;
  };
  // The parameters `api_key`, `token`, `key`, `access_token` and `api-key` are redacted in any
  // case, even when empty. Empty pairs (`"&&"`) stay, and names merely containing "key" are logged
  // unchanged.
  for (const auto& c : {Case{"/v1/jobs", "/v1/jobs"}, Case{"/v1/jobs?limit=5", "/v1/jobs?limit=5"},
                        Case{"/v1/models?api_key=sk-1", "/v1/models?api_key=REDACTED"},
                        Case{"/x?a=1&API_KEY=sk-1&b=2&Token=t&key=k", "/x?a=1&API_KEY=REDACTED&b=2&Token=REDACTED&key=REDACTED"},
                        Case{"/x?access_token=t&&api-key=", "/x?access_token=REDACTED&&api-key=REDACTED"},
                        Case{"/x?monkey=1&api_keys=2", "/x?monkey=1&api_keys=2"}, Case{"/x?", "/x?"}}) {
    EXPECT_EQ(http::loggable_target(c.target), c.logged) << c.target;
  }
}

// Valid ids have 1 to 64 characters. Letters, digits, `'-'`, `'_'` and `'.'` pass, while space and
// `'='` are refused.
TEST(RequestIds, ValidationAndGeneration) {
  EXPECT_TRUE(http::is_valid_request_id("A-z_0.9"));
  EXPECT_TRUE(http::is_valid_request_id(std::string(64, 'x')));
  EXPECT_FALSE(http::is_valid_request_id(std::string(65, 'x')));
  EXPECT_FALSE(http::is_valid_request_id(""));
  EXPECT_FALSE(http::is_valid_request_id("a b"));
  EXPECT_FALSE(http::is_valid_request_id("a=b"));
  http::RequestIds ids;
  const auto first = ids.next();
  const auto second = ids.next();
  EXPECT_NE(first, second);
  EXPECT_TRUE(http::is_valid_request_id(first));
  // Ids from one `RequestIds` share their first 17 characters, and a second generator differs
  // within the first 16.
  EXPECT_EQ(first.substr(0, 17), second.substr(0, 17));  // one process prefix
  // A valid incoming id is kept, and an invalid one is replaced by a generated id.
  EXPECT_EQ(ids.accept_or_generate("mine"), "mine");
  EXPECT_NE(ids.accept_or_generate("not mine"), "not mine");
  EXPECT_NE(http::RequestIds().next().substr(0, 16), first.substr(0, 16));
}

TEST(PrometheusText, NumbersLabelsAndFamilies) {
  // Whole numbers print without a decimal point, and infinity prints as `"+Inf"`.
  EXPECT_EQ(metrics::number_text(3.0), "3");
  EXPECT_EQ(metrics::number_text(0.25), "0.25");
  EXPECT_EQ(metrics::number_text(1.0 / 0.0), "+Inf");
  // Backslash, double quote and newline are escaped in label values.
  EXPECT_EQ(metrics::escape_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  metrics::TextWriter out;
  // `family` writes the HELP and TYPE lines. Samples keep their labels in the given order, and one
  // without labels has no braces.
  out.family("x_total", "counter", "Things.");
  out.sample("x_total", {{"route", "/a\"b"}, {"status", "200"}}, std::uint64_t{7});
  out.sample("x_seconds", {}, 0.5);
  EXPECT_EQ(out.text(), "# HELP x_total Things.\n# TYPE x_total counter\nx_total{route=\"/a\\\"b\",status=\"200\"} 7\n"
                        "x_seconds 0.5\n");
}

// A route must be registered with `add_routes` to get its own series.
TEST(ServerMetrics, HistogramBucketsAreCumulativeAndUnknownRoutesPooled) {
  metrics::ServerMetrics m;
  const std::vector<std::string> routes = {"/a", "/b"};
  m.add_routes(routes);
  // Bounds include their value: 0.001 lands in `le="0.001"` and 0.0011 in `le="0.005"`. 5000 is
  // only in `+Inf`, so the counts run 1, 2, …, 2, 3.
  m.record_request(&routes[0], 200, 0.001);   // on the first bound: in it
  m.record_request(&routes[0], 200, 0.0011);
  m.record_request(&routes[0], 503, 5000.0);  // above every bound
  const std::string other = "/not-a-route";
  // An unregistered route and a null route are both pooled as `"unmatched"`, giving a count of 2.
  m.record_request(&other, 404, 0.0);
  m.record_request(nullptr, 404, 0.0);
  const auto text = m.render();
  for (const char* line : {
           "orvella_http_requests_total{route=\"/a\",status=\"200\"} 2\n",
           "orvella_http_requests_total{route=\"/a\",status=\"503\"} 1\n",
           "orvella_http_requests_total{route=\"unmatched\",status=\"404\"} 2\n",
           "orvella_http_request_duration_seconds_bucket{route=\"/a\",le=\"0.001\"} 1\n",
           "orvella_http_request_duration_seconds_bucket{route=\"/a\",le=\"0.005\"} 2\n",
           "orvella_http_request_duration_seconds_bucket{route=\"/a\",le=\"1800\"} 2\n",
           "orvella_http_request_duration_seconds_bucket{route=\"/a\",le=\"+Inf\"} 3\n",
           "orvella_http_request_duration_seconds_count{route=\"/a\"} 3\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // A registered route without requests renders no series.
  EXPECT_EQ(text.find("route=\"/b\""), std::string::npos) << "a route without requests has no series yet";
  EXPECT_EQ(text.find("not-a-route"), std::string::npos);
}

TEST(PercentDecoding, ModelIds) {
  // Hex digits decode in either case.
  EXPECT_EQ(handlers::percent_decode("nvidia%2Fparakeet"), "nvidia/parakeet");
  EXPECT_EQ(handlers::percent_decode("a%2fb%20c"), "a/b c");
  EXPECT_EQ(handlers::percent_decode("plain"), "plain");
  // A truncated escape or a non-hex escape makes decoding fail.
  EXPECT_EQ(handlers::percent_decode("bad%2"), std::nullopt);
  EXPECT_EQ(handlers::percent_decode("bad%zz"), std::nullopt);
  EXPECT_EQ(handlers::percent_decode("%"), std::nullopt);
}

}  // namespace
}  // namespace orvella
