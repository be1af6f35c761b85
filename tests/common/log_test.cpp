/*
 * Checks how the logger renders a line (timestamp, padded level, optional span, target, message,
 * fields) and how filter directives set a minimum level per target path.
 */
#include "common/log.h"

#include <gtest/gtest.h>

namespace orvella::log {
namespace {

std::chrono::system_clock::time_point at(long long micros) {
  return std::chrono::system_clock::time_point(std::chrono::microseconds(micros));
}

TEST(LogLine, PlainFormat) {
  // 2025-03-01T09:15:42.123456Z
  auto t = at(1740820542123456LL);
  // Levels are right-aligned to five characters, so INFO gets an extra leading space and ERROR
  // none; fields follow the message as k=v, separated by single spaces.
  EXPECT_EQ(format_line(t, Level::Info, nullptr, "orvella::server", "Starting", {}, false),
            "2025-03-01T09:15:42.123456Z  INFO orvella::server: Starting");
  EXPECT_EQ(format_line(t, Level::Error, nullptr, "orvella", "x", {{"k", "v"}, {"n", "1"}}, false),
            "2025-03-01T09:15:42.123456Z ERROR orvella: x k=v n=1");
}

TEST(LogLine, SpanPrefixAndEscaping) {
  Span span{"request", {{"method", "GET"}, {"uri", "/"}, {"version", "HTTP/1.1"}}, "orvella::server"};
  // The span is rendered as name{k=v ...} ahead of the target, and the newline and the 0x1b byte
  // in the message come out as the escapes \n and \x1b.
  auto line = format_line(at(0), Level::Debug, &span, "orvella::server", "a\nb\x1b", {}, false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z DEBUG request{method=GET uri=/ version=HTTP/1.1}: orvella::server: a\\nb\\x1b");
}

TEST(LogFilter, Directives) {
  auto f = Filter::parse(DEFAULT_FILTER);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Info, "orvella::config"));
  EXPECT_FALSE(f->enabled(Level::Debug, "orvella::config"));
  EXPECT_FALSE(f->enabled(Level::Info, "ort"));
  EXPECT_TRUE(f->enabled(Level::Warn, "ort"));
  auto g = Filter::parse("warn,orvella::handlers=debug");
  ASSERT_TRUE(g);
  // A directive covers its target and every target below it by :: path, so handlers::transcribe
  // gets debug while handlersx, which only shares a prefix, falls back to warn.
  EXPECT_TRUE(g->enabled(Level::Debug, "orvella::handlers::transcribe"));
  EXPECT_FALSE(g->enabled(Level::Info, "orvella::handlersx"));
  // An unknown level, whether bare or after =, makes parse return an empty result.
  EXPECT_FALSE(Filter::parse("loud"));
  EXPECT_FALSE(Filter::parse("a=b"));
}

}  // namespace
}  // namespace orvella::log
