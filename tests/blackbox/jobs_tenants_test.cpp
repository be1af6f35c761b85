// Keys as tenants on the real binary: with several keys a job belongs to the
// key that submitted it, and another key gets 404 on every route of it and
// never sees it listed; an admin key sees every job; each key has a share of
// the queue, so one key filling its share leaves room for the others; and
// --shared-jobs keeps every job visible to every key.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/blackbox/jobs_support.h"

namespace orvella::testing {
namespace {

using json = nlohmann::json;

constexpr const char* ALICE = "sk-alice-0123456789";
constexpr const char* BOB = "sk-bob-abcdefghij";
constexpr const char* OPS = "sk-ops-ABCDEFGHIJ";

// A server with the three keys of a key file: alice's, bob's and the
// administrator ops'.
class TenantServer {
 public:
  explicit TenantServer(std::vector<std::string> extra_args = {}) : server_(setup(keys_file(), extra_args)) {}

  JobsServer& server() { return server_; }

  HttpReply send(const char* key, std::string_view method, const std::string& target) {
    return HttpClient(server_.port()).request(method, target, {}, {}, {{"Authorization", std::string("Bearer ") + key}});
  }

  HttpReply submit(const char* key, const std::string& file_name, const std::string& wav) {
    auto form = multipart_body({job_file(file_name, wav), form_field("task", "transcribe")});
    return HttpClient(server_.port())
        .request("POST", "/v1/jobs", form.body, form.content_type(), {{"Authorization", std::string("Bearer ") + key}});
  }

  std::string submitted(const char* key, const std::string& file_name, const std::string& wav) {
    auto reply = submit(key, file_name, wav);
    EXPECT_EQ(reply.status, 202u) << reply.body;
    return reply.status == 202u ? json::parse(reply.body).at("id").get<std::string>() : std::string{};
  }

  // The ids a key's GET /v1/jobs lists.
  std::vector<std::string> listed(const char* key) {
    auto reply = send(key, "GET", "/v1/jobs?limit=100");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    std::vector<std::string> ids;
    if (reply.status != 200u) return ids;
    const auto page = json::parse(reply.body);
    for (const auto& job : page.at("data")) ids.push_back(job.at("id").get<std::string>());
    return ids;
  }

  json finished(const char* key, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
      auto record = json::parse(send(key, "GET", "/v1/jobs/" + id).body);
      const auto status = record.value("status", "");
      if (status == "succeeded" || status == "failed" || std::chrono::steady_clock::now() > deadline) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  std::filesystem::path keys_file() {
    const auto path = dir_.path() / "keys";
    std::ofstream(path) << "# each team's key\nalice:" << ALICE << "\nbob:" << BOB << "\nadmin ops:" << OPS << "\n";
    return path;
  }

  static JobsServer::Setup setup(const std::filesystem::path& keys, std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--api-keys-file", keys.string()});
    return {.extra_args = std::move(extra)};
  }

  ScratchDir dir_;
  JobsServer server_;
};

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(JobTenants, AnotherKeysJobIs404OnEveryRouteAndUnlistedWhileAnAdminSeesAll) {
  AudioFixtures audio;
  TenantServer tenants;
  ASSERT_TRUE(tenants.server().ready()) << tenants.server().errors();
  const auto wav = read_bytes(audio.wav("talk.wav", forty_second_talk()));
  const auto bobs = tenants.submitted(BOB, "board-meeting-confidential.wav", wav);
  const auto alices = tenants.submitted(ALICE, "standup.wav", wav);
  ASSERT_FALSE(bobs.empty());
  ASSERT_FALSE(alices.empty());
  ASSERT_EQ(tenants.finished(BOB, bobs).value("status", ""), "succeeded");

  struct Route {
    const char* method;
    std::string target;
  };
  for (const auto& route : {Route{"GET", "/v1/jobs/" + bobs}, Route{"GET", "/v1/jobs/" + bobs + "/result"},
                            Route{"GET", "/v1/jobs/" + bobs + "/events"}, Route{"DELETE", "/v1/jobs/" + bobs}}) {
    auto reply = tenants.send(ALICE, route.method, route.target);
    EXPECT_EQ(reply.status, 404u) << route.method << " " << route.target << ": " << reply.body;
    EXPECT_EQ(json::parse(reply.body).at("error").at("code"), "job_not_found") << reply.body;
    EXPECT_EQ(reply.body.find("board-meeting"), std::string::npos) << reply.body;
  }
  // A page that starts after bob's job tells alice nothing of it either.
  EXPECT_EQ(tenants.send(ALICE, "GET", "/v1/jobs?after=" + bobs).body.find(bobs), std::string::npos);

  const auto alice_sees = tenants.listed(ALICE);
  EXPECT_FALSE(contains(alice_sees, bobs));
  EXPECT_TRUE(contains(alice_sees, alices));
  const auto bob_sees = tenants.listed(BOB);
  EXPECT_TRUE(contains(bob_sees, bobs));
  EXPECT_FALSE(contains(bob_sees, alices));
  const auto ops_sees = tenants.listed(OPS);
  EXPECT_TRUE(contains(ops_sees, bobs));
  EXPECT_TRUE(contains(ops_sees, alices));
  EXPECT_EQ(tenants.send(OPS, "GET", "/v1/jobs/" + bobs).status, 200u);
  EXPECT_EQ(tenants.send(OPS, "GET", "/v1/jobs/" + bobs + "/result").status, 200u);

  // Alice's attempt to delete it left it as it was: its owner still reads it.
  auto result = tenants.send(BOB, "GET", "/v1/jobs/" + bobs + "/result");
  EXPECT_EQ(result.status, 200u) << result.body;
  EXPECT_EQ(tenants.send(BOB, "DELETE", "/v1/jobs/" + bobs).status, 204u);
  EXPECT_EQ(tenants.send(OPS, "DELETE", "/v1/jobs/" + alices).status, 204u);

  // The metrics and the log know the keys by name, never by the key itself.
  const auto metrics = tenants.send(OPS, "GET", "/metrics").body;
  EXPECT_NE(metrics.find("orvella_http_requests_by_key_total{key=\"bob\"}"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("orvella_http_requests_by_key_total{key=\"alice\"}"), std::string::npos) << metrics;
  for (const char* key : {ALICE, BOB, OPS}) EXPECT_EQ(metrics.find(key), std::string::npos) << key;
  const auto log = tenants.server().log();
  EXPECT_NE(log.find("Job " + bobs + " queued"), std::string::npos) << log;
  EXPECT_NE(log.find("key=bob"), std::string::npos) << log;
  for (const char* key : {ALICE, BOB, OPS}) EXPECT_EQ(log.find(key), std::string::npos) << key;
}

TEST(JobTenants, AKeyThatFilledItsShareOfTheQueueGets429WhileAnotherStillSubmits) {
  AudioFixtures audio;
  TenantServer tenants({"--chunk-seconds", "2", "--max-queued-jobs-per-key", "1"});
  ASSERT_TRUE(tenants.server().ready()) << tenants.server().errors();
  const auto wav = read_bytes(audio.wav("long.wav", ten_minutes()));
  const auto running = tenants.submitted(ALICE, "long.wav", wav);
  ASSERT_FALSE(running.empty());
  // The running job no longer waits: alice's share holds one more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (json::parse(tenants.send(ALICE, "GET", "/v1/jobs/" + running).body).value("status", "") != "running" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto queued = tenants.submitted(ALICE, "long.wav", wav);

  auto refused = tenants.submit(ALICE, "long.wav", wav);
  EXPECT_EQ(refused.status, 429u) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "30");
  const auto error = json::parse(refused.body).at("error");
  EXPECT_EQ(error.at("code"), "key_queue_full");
  EXPECT_NE(error.at("message").get<std::string>().find("--max-queued-jobs-per-key"), std::string::npos) << error;

  const auto bobs = tenants.submitted(BOB, "long.wav", wav);
  EXPECT_FALSE(bobs.empty()) << "another key still has its share";
  EXPECT_EQ(tenants.server().stored_jobs().size(), 3u);
  for (const auto& id : {running, queued, bobs}) EXPECT_EQ(tenants.send(OPS, "DELETE", "/v1/jobs/" + id).status, 204u);
}

// With --shared-jobs every key sees every job, as a single key does.
TEST(JobTenants, SharedJobsLetEveryKeySeeEveryJob) {
  AudioFixtures audio;
  TenantServer tenants({"--shared-jobs"});
  ASSERT_TRUE(tenants.server().ready()) << tenants.server().errors();
  const auto bobs = tenants.submitted(BOB, "talk.wav", read_bytes(audio.wav("talk.wav", forty_second_talk())));
  ASSERT_FALSE(bobs.empty());
  EXPECT_EQ(tenants.send(ALICE, "GET", "/v1/jobs/" + bobs).status, 200u);
  EXPECT_TRUE(contains(tenants.listed(ALICE), bobs));
  EXPECT_EQ(tenants.send(ALICE, "DELETE", "/v1/jobs/" + bobs).status, 204u);
}

}  // namespace
}  // namespace orvella::testing
