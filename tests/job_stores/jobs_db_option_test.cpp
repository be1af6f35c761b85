// --jobs-db / JOBS_DB and --job-lease / JOB_LEASE on the command line. The
// URL may carry a password: no usage message repeats what was given.

#include <string>

#include <gtest/gtest.h>

#include "src/app/cli.h"
#include "tests/support/settings_cases.h"

namespace orvella::cli {
namespace {

using namespace testing;

TEST(JobsDbOption, SelectsTheSharedStoreAndItsLease) {
  const SettingsCase cases[] = {
      {"embedded store by default", {}, {}, Args{}},
      {"URL flag", {"--jobs-db", "postgresql://app:pw@db:5432/jobs"}, {},
       settings_with([](Args& a) { a.jobs_db = "postgresql://app:pw@db:5432/jobs"; })},
      {"short scheme", {"--jobs-db=postgres://db/jobs"}, {},
       settings_with([](Args& a) { a.jobs_db = "postgres://db/jobs"; })},
      {"key=value from the environment", {}, {{"JOBS_DB", "host=/run/postgresql dbname=jobs"}},
       settings_with([](Args& a) { a.jobs_db = "host=/run/postgresql dbname=jobs"; })},
      {"flag over environment", {"--jobs-db", "postgresql://a/b"}, {{"JOBS_DB", "postgresql://c/d"}},
       settings_with([](Args& a) { a.jobs_db = "postgresql://a/b"; })},
      {"lease flag", {"--job-lease", "5"}, {}, settings_with([](Args& a) { a.job_lease_seconds = 5; })},
      {"lease from the environment", {}, {{"JOB_LEASE", "3600"}},
       settings_with([](Args& a) { a.job_lease_seconds = 3600; })},
  };
  for (const auto& c : cases) expect_parsed_as(c);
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
