// --jobs-db / JOBS_DB and --job-lease / JOB_LEASE on the command line. The
// URL may carry a password: no usage message repeats what was given.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/cli.h"
#include "tests/support/settings_cases.h"

namespace orvella::cli {
namespace {

using testing::parse_with;
using testing::ScopedSettingsEnvironment;
using testing::usage_error_of;
using testing::UsageErrorCase;

TEST(JobsDbOption, SelectsTheSharedStoreAndItsLease) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> jobs_db;
    std::uint32_t lease = 60;
  };
  const Case cases[] = {
      {"embedded store by default", {}, {}, std::nullopt},
      {"URL flag", {"--jobs-db", "postgresql://app:pw@db:5432/jobs"}, {}, "postgresql://app:pw@db:5432/jobs"},
      {"short scheme", {"--jobs-db=postgres://db/jobs"}, {}, "postgres://db/jobs"},
      {"key=value from the environment", {}, {{"JOBS_DB", "host=/run/postgresql dbname=jobs"}},
       "host=/run/postgresql dbname=jobs"},
      {"flag over environment", {"--jobs-db", "postgresql://a/b"}, {{"JOBS_DB", "postgresql://c/d"}},
       "postgresql://a/b"},
      {"lease flag", {"--job-lease", "5"}, {}, std::nullopt, 5},
      {"lease from the environment", {}, {{"JOB_LEASE", "3600"}}, std::nullopt, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_with(c.args, c.env);
    ASSERT_TRUE(parsed) << parsed.error().err;
    EXPECT_EQ(parsed->jobs_db, c.jobs_db);
    EXPECT_EQ(parsed->job_lease_seconds, c.lease);
  }
}

TEST(JobsDbOption, UsageErrorsNeverRepeatTheValue) {
  const UsageErrorCase cases[] = {
      {"a file path", {"--jobs-db", "./data/secret-jobs.db"}, {}, "--jobs-db"},
      {"a bare word", {}, {{"JOBS_DB", "secretword"}}, "--jobs-db"},
      {"zero lease", {"--job-lease", "0"}, {}, "--job-lease"},
      {"lease over an hour", {"--job-lease", "3601"}, {}, "--job-lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = usage_error_of(c);
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(JobsDbOption, HelpNamesBothOptions) {
  ScopedSettingsEnvironment env({});
  auto parsed = try_parse({"--help"});
  ASSERT_FALSE(parsed);
  for (const char* text : {"--jobs-db URL", "(Env:JOBS_DB)", "--job-lease SECONDS", "(Env:JOB_LEASE)", "=60"}) {
    EXPECT_NE(parsed.error().out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvella::cli
