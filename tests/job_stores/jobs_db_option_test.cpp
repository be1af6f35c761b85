// --jobs-db / JOBS_DB and --job-lease / JOB_LEASE on the command line. The
// URL may carry a password: no usage message repeats what was given.

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/cli.h"

namespace orvella::cli {
namespace {

class ScopedJobsEnvironment {
 public:
  explicit ScopedJobsEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"JOBS_DB", "JOB_LEASE"}) ::unsetenv(name);
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedJobsEnvironment() {
    for (const char* name : {"JOBS_DB", "JOB_LEASE"}) ::unsetenv(name);
  }
};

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
    ScopedJobsEnvironment env(c.env);
    auto parsed = try_parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().err;
    EXPECT_EQ(parsed->jobs_db, c.jobs_db);
    EXPECT_EQ(parsed->job_lease_seconds, c.lease);
  }
}

TEST(JobsDbOption, UsageErrorsNeverRepeatTheValue) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string option;
  };
  const Case cases[] = {
      {"a file path", {"--jobs-db", "./data/secret-jobs.db"}, {}, "--jobs-db"},
      {"a bare word", {}, {{"JOBS_DB", "secretword"}}, "--jobs-db"},
      {"zero lease", {"--job-lease", "0"}, {}, "--job-lease"},
      {"lease over an hour", {"--job-lease", "3601"}, {}, "--job-lease"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedJobsEnvironment env(c.env);
    auto parsed = try_parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, USAGE_ERROR_STATUS);
    EXPECT_NE(parsed.error().err.find(c.option), std::string::npos) << parsed.error().err;
    EXPECT_EQ(parsed.error().err.find("secret"), std::string::npos) << parsed.error().err;
  }
}

TEST(JobsDbOption, HelpNamesBothOptions) {
  ScopedJobsEnvironment env({});
  auto parsed = try_parse({"--help"});
  ASSERT_FALSE(parsed);
  for (const char* text : {"--jobs-db URL", "(Env:JOBS_DB)", "--job-lease SECONDS", "(Env:JOB_LEASE)", "=60"}) {
    EXPECT_NE(parsed.error().out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace orvella::cli
