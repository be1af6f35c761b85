#pragma once
// The settings parsed against a chosen environment, and the check of a
// refused case, shared by the settings tables of every test area.
//
//   expect_parsed_as({"port flag over environment", {"--port", "7000"}, {{"PORT", "8080"}},
//                     settings_with([](cli::Args& a) { a.port = 7000; })});
//   const std::string message = usage_error_of({"zero lease", {"--job-lease", "0"}, {}, "--job-lease"});
//
// Header only: the settings live in the service library, which only the
// areas that include this link.

#include <stdlib.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/cli.h"

namespace orvella::cli {

// Names each field, so that a case that parses differently says where.
inline void PrintTo(const Args& a, std::ostream* out) {
  auto optional = [](const auto& value) {
    std::ostringstream text;
    if (value) text << *value;
    else text << "none";
    return text.str();
  };
  auto list = [](const std::vector<std::string>& items) {
    std::string text = "[";
    for (const auto& item : items) text += (text.size() > 1 ? ", '" : "'") + item + "'";
    return text + "]";
  };
  *out << "{ffmpeg " << optional(a.ffmpeg) << ", model_dir " << a.model_dir << ", host '" << a.host << "', port "
       << a.port << ", devices " << device_name(a.transcription_device) << "/" << device_name(a.diarization_device)
       << ", load_transcription_model " << a.load_transcription_model << ", chunk_seconds " << a.chunk_seconds
       << ", chunk_at_silence " << a.chunk_at_silence << ", threads " << optional(a.threads) << ", max_upload_bytes "
       << a.max_upload_bytes << ", header_timeout_seconds " << a.header_timeout_seconds << ", idle_timeout_seconds "
       << a.idle_timeout_seconds << ", max_connections " << a.max_connections << ", max_connections_per_ip "
       << a.max_connections_per_ip << ", ffmpeg_timeout_seconds " << a.ffmpeg_timeout_seconds << ", max_temp_bytes "
       << optional(a.max_temp_bytes) << ", api_keys " << list(a.api_keys) << ", api_keys_file "
       << optional(a.api_keys_file) << ", cors_origins " << list(a.cors_origins) << ", metrics_public "
       << a.metrics_public << ", max_audio_seconds " << a.max_audio_seconds << ", jobs_db " << optional(a.jobs_db)
       << ", job_lease_seconds " << a.job_lease_seconds << ", job_max_attempts " << a.job_max_attempts << ", data_dir " << a.data_dir << ", job_workers "
       << a.job_workers << ", max_queued_jobs " << a.max_queued_jobs << ", admin_api_keys " << list(a.admin_api_keys)
       << ", shared_jobs " << a.shared_jobs << ", max_queued_jobs_per_key " << optional(a.max_queued_jobs_per_key)
       << ", job_retention_seconds "
       << a.job_retention_seconds << ", min_free_disk " << a.min_free_disk << "}";
}

}  // namespace orvella::cli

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

struct SettingsCase {
  std::string name;
  std::vector<std::string> args;
  Environment env;
  cli::Args expected;
};

// The defaults, changed by `change`.
template <class Change>
cli::Args settings_with(Change change) {
  cli::Args settings;
  change(settings);
  return settings;
}

// Records a failure unless the case parses to exactly the expected settings.
inline void expect_parsed_as(const SettingsCase& c) {
  SCOPED_TRACE(c.name);
  auto parsed = parse_with(c.args, c.env);
  ASSERT_TRUE(parsed) << parsed.error().err;
  EXPECT_EQ(*parsed, c.expected);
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
