#pragma once
// The settings parsed against a chosen environment, and the check of a
// refused case, shared by the settings tables of every test area.
//
//   auto parsed = parse_with({"--port", "7000"}, {{"PORT", "8080"}});
//   ASSERT_TRUE(parsed) << parsed.error().err;
//
//   const std::string message = usage_error_of({"zero lease", {"--job-lease", "0"}, {}, "--job-lease"});
//
// Header only: the settings live in the service library, which only the
// areas that include this link.

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/cli.h"

namespace orvella::testing {

using Environment = std::map<std::string, std::string>;

// Sets exactly the given variables among those the settings read (every
// other one is unset) for its lifetime, then restores what was there.
class ScopedSettingsEnvironment {
 public:
  explicit ScopedSettingsEnvironment(const Environment& values) {
    for (const auto& name : cli::environment_variables()) {
      if (const char* old = std::getenv(name.c_str())) saved_[name] = old;
      else saved_[name] = std::nullopt;
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : values) {
      EXPECT_TRUE(saved_.count(name)) << name << " is not a settings variable";
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedSettingsEnvironment() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ScopedSettingsEnvironment(const ScopedSettingsEnvironment&) = delete;
  ScopedSettingsEnvironment& operator=(const ScopedSettingsEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline Result<cli::Args, cli::Exit> parse_with(const std::vector<std::string>& arguments, const Environment& env) {
  ScopedSettingsEnvironment scope(env);
  return cli::try_parse(arguments);
}

struct UsageErrorCase {
  std::string name;
  std::vector<std::string> args;
  Environment env;
  std::string message_contains;
};

// The case's usage error as it would reach standard error. Records a failure
// unless it is refused with the usage status, nothing on standard output and
// a message that contains `message_contains`.
inline std::string usage_error_of(const UsageErrorCase& c) {
  SCOPED_TRACE(c.name);
  auto parsed = parse_with(c.args, c.env);
  if (parsed) {
    ADD_FAILURE() << "accepted";
    return {};
  }
  EXPECT_EQ(parsed.error().status, cli::USAGE_ERROR_STATUS);
  EXPECT_EQ(parsed.error().out, "");
  EXPECT_NE(parsed.error().err.find(c.message_contains), std::string::npos) << parsed.error().err;
  return parsed.error().err;
}

}  // namespace orvella::testing
