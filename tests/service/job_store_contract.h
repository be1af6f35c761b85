/*
 * Runs a parameterized gtest suite that any JobStore implementation uses to prove it keeps the
 * shared contract. For each test, SetUp asks the factory parameter for a store on empty storage.
 * Helpers then write upload files into a scratch directory and submit them, or claim the next job
 * under a lease. The tests drive the store through claims, lease expiry, chunk and progress
 * writes, completion, cancellation, removal, paging and retention queries. The fixture's store,
 * scratch directory and upload counter belong to one test only, so no test sees another's jobs.
 */
#pragma once
// What every job store promises (src/app/jobs/job_store.h), as tests any
// store runs: instantiate JobStoreContract with a factory of fresh stores.
//
//   class SqliteStores : public JobStoreFactory { ... };
//   INSTANTIATE_TEST_SUITE_P(Sqlite, JobStoreContract,
//                            ::testing::Values(std::make_shared<SqliteStores>()));

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/app/jobs/job_store.h"
#include "tests/support/scratch_dir.h"

namespace orvella::jobs::testing {

// The suite parameter is a shared_ptr to this factory, so one factory serves every test. fresh()
// is called once per test, from SetUp.
class JobStoreFactory {
 public:
  virtual ~JobStoreFactory() = default;
  // A store over fresh, empty storage.
  virtual std::shared_ptr<JobStore> fresh() = 0;
};

class JobStoreContract : public ::testing::TestWithParam<std::shared_ptr<JobStoreFactory>> {
 protected:
  // Giving each test its own store keeps results independent of test order. A shared store would
  // let earlier jobs change claim order, queue counts and listings.
  void SetUp() override { store_ = GetParam()->fresh(); }

  // A queued job whose upload holds `content`.
  JobRecord submit(const std::string& content = "RIFF....", std::size_t max_queued = 0,
                   JobTask task = JobTask::Transcribe) {
    // The counter gives every upload in a test its own file name, so a second submit never
    // overwrites the first job's upload.
    auto upload = scratch_.path() / ("upload-" + std::to_string(++uploads_) + ".wav");
    // The temporary ofstream is flushed and closed at the end of this statement, so the file holds
    // all of `content` before the store reads it.
    std::ofstream(upload, std::ios::binary) << content;
    // The declared size is content.size(), which matches the bytes just written. The options
    // string is a fixed JSON text that tests compare against.
    auto record = store_->submit({task, R"({"word_timestamps":true})", "talk.wav", upload, content.size(), ".wav"},
                                 max_queued);
    // On failure the store's message is recorded and a default JobRecord is returned, so the
    // caller can go on without dereferencing an empty result.
    EXPECT_TRUE(record) << record.error().message;
    return record ? *record : JobRecord{};
  }

  // The store's claim result has two layers: an outer error, and an inner optional that is empty
  // when no job can be claimed. This helper treats either as a test failure and returns a default
  // Claim. Tests that expect nothing to be claimable call store_->claim directly instead.
  Claim claim(std::string_view worker, std::chrono::milliseconds lease = std::chrono::seconds(60)) {
    auto claimed = store_->claim(worker, lease);
    EXPECT_TRUE(claimed && *claimed) << "nothing claimed";
    return claimed && *claimed ? **claimed : Claim{};
  }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads in binary mode, so the bytes compare exactly as they were exported.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::shared_ptr<JobStore> store_;
  orvella::testing::ScratchDir scratch_;
  int uploads_ = 0;
};

TEST_P(JobStoreContract, SubmittedJobIsQueuedWithItsUploadAndOptions) {
  const auto job = submit("upload bytes");
  EXPECT_TRUE(is_valid_job_id(job.id)) << job.id;
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_EQ(job.options_json, R"({"word_timestamps":true})");
  // 12 is the length of "upload bytes", the size submit declared for it.
  EXPECT_EQ(job.upload_bytes, 12u);
  auto copy = scratch_.path() / "copy.wav";
  // The upload is copied out to a new path and compared byte for byte with what was submitted.
  ASSERT_TRUE(store_->export_upload(job.id, copy));
  EXPECT_EQ(read(copy), "upload bytes");
  auto again = store_->get(job.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_at, job.created_at);
  // An id that was never submitted yields a NotFound error, not an empty record.
  EXPECT_EQ(store_->get("AAAAAAAAAAAAAAAAAAAAAA").error().kind, StoreError::Kind::NotFound);
}

// Two jobs submitted in order are claimed in that order. A third claim, made while both leases are
// live, finds nothing, so a held job is never handed out twice.
TEST_P(JobStoreContract, ClaimsOldestFirstAndEachJobOnce) {
  const auto first = submit();
  const auto second = submit();
  EXPECT_EQ(claim("a").job.id, first.id);
  EXPECT_EQ(claim("b").job.id, second.id);
  // Success holding an empty optional means "nothing to claim", which is distinct from a store
  // error.
  auto none = store_->claim("c", std::chrono::seconds(60));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_P(JobStoreContract, QueueBoundRefusesAndKeepsNothing) {
  submit("x", 2);
  submit("x", 2);
  auto upload = scratch_.path() / "third.wav";
  // The third upload is written by hand because submit() expects success and would fail the test
  // on the refusal.
  std::ofstream(upload) << "x";
  auto refused = store_->submit({JobTask::Diarize, "{}", "c.wav", upload, 1, ".wav"}, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreError::Kind::QueueFull);
  // The refused submit left nothing behind: the queued count and the unfiltered listing both still
  // show exactly two jobs.
  EXPECT_EQ(*store_->queued_count(), 2u);
  auto page = store_->list({});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->jobs.size(), 2u);
}

TEST_P(JobStoreContract, ExpiredLeaseIsClaimedAgainAndTheOldHolderWritesNothing) {
  submit();
  // A 50 ms lease followed by a 120 ms sleep guarantees the lease has expired before "new" claims.
  const auto old = claim("old", std::chrono::milliseconds(50));
  const ChunkResult chunk{0, 3, 30.0, R"({"text":"first"})"};
  // The JobProgress fields follow the order stage, two second counts, chunks_total and
  // chunks_done. Here that is 3 chunks planned and 1 done.
  ASSERT_TRUE(store_->put_chunk(old.lease, chunk, {JobStage::Transcribing, 30.0, 10.0, 3, 1}));
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  const auto taken = claim("new");
  EXPECT_EQ(taken.job.id, old.job.id);
  // The new holder sees chunks_done 1, so progress written under the expired lease carries over to
  // the next run.
  EXPECT_EQ(taken.job.progress.chunks_done, 1u);

  // Every write of the old holder is refused; the new one's go through.
  const JobProgress progress{JobStage::Transcribing, 30.0, 20.0, 3, 2};
  EXPECT_EQ(store_->put_chunk(old.lease, {1, 3, 30.0, "{}"}, progress).error().kind, StoreError::Kind::LeaseLost);
  EXPECT_EQ(store_->set_progress(old.lease, progress).error().kind, StoreError::Kind::LeaseLost);
  EXPECT_EQ(store_->renew(old.lease, std::chrono::seconds(60)).error().kind, StoreError::Kind::LeaseLost);
  EXPECT_EQ(store_->succeed(old.lease, {{"json", "{}"}}).error().kind, StoreError::Kind::LeaseLost);
  EXPECT_EQ(store_->fail_job(old.lease, {500, "x"}).error().kind, StoreError::Kind::LeaseLost);
  // The chunk written before expiry is still there, and it is the only one, because the refused
  // put_chunk stored nothing.
  auto kept = store_->chunks(old.job.id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].body, chunk.body);
  EXPECT_EQ((*kept)[0].plan_total, 3u);

  ASSERT_TRUE(store_->renew(taken.lease, std::chrono::seconds(60)));
  ASSERT_TRUE(store_->succeed(taken.lease, {{"json", R"({"done":true})"}, {"text", "done\n"}}));
  auto done = store_->get(taken.job.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Succeeded);
  EXPECT_TRUE(done->finished_at);
  auto text = scratch_.path() / "text";
  // Results are exported by the name they were stored under. "srt" was never stored, so asking for
  // it gives NotFound.
  ASSERT_TRUE(store_->export_result(taken.job.id, "text", text));
  EXPECT_EQ(read(text), "done\n");
  EXPECT_EQ(store_->export_result(taken.job.id, "srt", text).error().kind, StoreError::Kind::NotFound);
}

TEST_P(JobStoreContract, EveryWriteRaisesTheVersion) {
  const auto job = submit();
  const auto held = claim("w");
  // Claiming is itself a write, so the claimed record already has a higher version than the
  // submitted one.
  EXPECT_GT(held.job.version, job.version);
  ASSERT_TRUE(store_->set_progress(held.lease, {JobStage::Transcribing, 10.0, 0.0, 2, 0}));
  const auto after = store_->get(job.id);
  ASSERT_TRUE(after);
  EXPECT_GT(after->version, held.job.version);
  EXPECT_EQ(after->progress.stage, JobStage::Transcribing);
  EXPECT_EQ(after->progress.chunks_total, 2u);
}

TEST_P(JobStoreContract, CancelEndsTheLeaseAndRemoveDeletesEverything) {
  const auto job = submit();
  const auto held = claim("w");
  // Cancelling a running job ends its lease at once: the holder's next put_chunk is refused with
  // LeaseLost.
  auto canceled = store_->cancel(job.id);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->status, JobStatus::Canceled);
  EXPECT_EQ(store_->put_chunk(held.lease, {0, 1, 1.0, "{}"}, {}).error().kind, StoreError::Kind::LeaseLost);
  ASSERT_TRUE(store_->remove(job.id));
  EXPECT_EQ(store_->get(job.id).error().kind, StoreError::Kind::NotFound);
  // Removal also deletes the upload, so exporting it afterwards fails.
  EXPECT_FALSE(store_->export_upload(job.id, scratch_.path() / "gone.wav"));
  // A finished job stays as it finished.
  const auto other = submit();
  const auto lease = claim("w").lease;
  ASSERT_TRUE(store_->fail_job(lease, {400, "FFmpeg error: no audio"}));
  // Cancelling a failed job returns it unchanged, with its status and failure details intact.
  auto kept = store_->cancel(other.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, JobStatus::Failed);
  ASSERT_TRUE(kept->failure);
  EXPECT_EQ(kept->failure->status, 400u);
  EXPECT_EQ(kept->failure->message, "FFmpeg error: no audio");
}

// Runs count as attempts until one keeps a chunk; a job given back by a
// worker does not count that run. A job whose holder went away is taken
// again at once the first time, but after a second such run it waits its
// backoff while other jobs are taken.
TEST_P(JobStoreContract, AJobWhoseRunsKeepEndingWaitsBehindOthers) {
  using namespace std::chrono_literals;
  const auto job = submit();
  // A 1 ms lease expires within the 10 ms sleep that follows, which simulates a holder that went
  // away. The first run counts as attempt 1.
  auto first = claim("gone-1", 1ms);
  EXPECT_EQ(first.job.attempts, 1u);
  std::this_thread::sleep_for(10ms);
  // After one lost run the job is claimable again at once, and this run is attempt 2.
  auto second = claim("gone-2", 1ms);
  EXPECT_EQ(second.job.id, job.id);
  EXPECT_EQ(second.job.attempts, 2u);
  const auto other = submit();
  std::this_thread::sleep_for(10ms);
  // After a second lost run the job is in backoff. The newer job is claimed instead, and that
  // job's attempt count starts at 1.
  auto third = claim("w", std::chrono::seconds(60));
  EXPECT_EQ(third.job.id, other.id);
  EXPECT_EQ(third.job.attempts, 1u);
  // Nothing else is claimable while the first job waits out its backoff.
  auto none = store_->claim("w2", std::chrono::seconds(60));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // After its backoff (ATTEMPT_BACKOFF) it is taken; given back, the run does not count.
  std::this_thread::sleep_for(ATTEMPT_BACKOFF + 100ms);
  auto fourth = claim("w3", std::chrono::seconds(60));
  EXPECT_EQ(fourth.job.id, job.id);
  // Once the backoff has passed the job is claimed again, as attempt 3.
  EXPECT_EQ(fourth.job.attempts, 3u);
  // Giving the lease back with release undoes that run's count, so the record shows 2 again.
  ASSERT_TRUE(store_->release(fourth.lease));
  EXPECT_EQ(store_->get(job.id)->attempts, 2u);
  // A run that keeps a chunk is the only one that counts again.
  auto fifth = claim("w4", std::chrono::seconds(60));
  EXPECT_EQ(fifth.job.id, job.id);
  // Storing a chunk sets the count to 1, counting only the current run.
  ASSERT_TRUE(store_->put_chunk(fifth.lease, {0, 2, 20.0, "{}"}, {JobStage::Transcribing, 20, 10, 2, 1}));
  EXPECT_EQ(store_->get(job.id)->attempts, 1u);
}

// Removals racing on one job: exactly one removes it, the others find no job.
TEST_P(JobStoreContract, RemoveSucceedsOnceWhoeverRaces) {
  const auto job = submit();
  constexpr int RACERS = 4;
  // Every slot starts as a default result, and each thread writes only its own slot, so the
  // threads share no written state.
  std::vector<StoreResult<void>> outcomes(RACERS, StoreResult<void>{});
  {
    // The jthreads join when this block ends, so all outcomes are final before they are read.
    std::vector<std::jthread> racers;
    for (int i = 0; i < RACERS; ++i) racers.emplace_back([&, i] { outcomes[i] = store_->remove(job.id); });
  }
  int removed = 0;
  for (const auto& outcome : outcomes) {
    if (outcome) ++removed;
    else EXPECT_EQ(outcome.error().kind, StoreError::Kind::NotFound) << outcome.error().message;
  }
  EXPECT_EQ(removed, 1);
  // Once the job is gone, a later remove also reports NotFound.
  EXPECT_EQ(store_->remove(job.id).error().kind, StoreError::Kind::NotFound);
}

TEST_P(JobStoreContract, ListsNewestFirstByPagesAndStatus) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(submit().id);
  // The oldest job is now Running. It must still appear in the unfiltered listing.
  const auto running = claim("w");  // the oldest
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (;;) {
    // With 5 jobs and a limit of 2, the pages hold 2, 2 and 1 jobs. Each next page starts after
    // the id of the last job on the previous page, and has_more is false on the third page.
    auto page = store_->list({.status = std::nullopt, .limit = 2, .after = after});
    ASSERT_TRUE(page);
    for (const auto& job : page->jobs) seen.push_back(job.id);
    if (!page->has_more) break;
    after = page->jobs.back().id;
  }
  // Newest first means the exact reverse of submission order.
  EXPECT_EQ(seen, std::vector<std::string>(ids.rbegin(), ids.rend()));
  auto queued = store_->list({.status = JobStatus::Queued, .limit = 10, .after = std::nullopt});
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->jobs.size(), 4u);
  auto running_only = store_->list({.status = JobStatus::Running, .limit = 10, .after = std::nullopt});
  ASSERT_TRUE(running_only);
  ASSERT_EQ(running_only->jobs.size(), 1u);
  EXPECT_EQ(running_only->jobs[0].id, running.job.id);
}

TEST_P(JobStoreContract, FinishedJobsAreFoundForRetentionOldestFirst) {
  const auto a = submit();
  const auto b = submit();
  const auto c = submit();
  // The oldest job, a, is claimed and failed. The sleep then gives b's finish a later time, so
  // oldest-first has a defined order.
  ASSERT_TRUE(store_->fail_job(claim("w").lease, {500, "x"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store_->succeed(claim("w").lease, {}));
  // A cutoff just past now returns a and b, oldest first. c is still queued, so it has no finish
  // time and is excluded.
  auto expired = store_->finished_before(now_ms() + 1, 10);
  ASSERT_TRUE(expired);
  EXPECT_EQ(*expired, (std::vector<std::string>{a.id, b.id}));
  // A cutoff a minute in the past comes before both finishes, so nothing is returned.
  auto none = store_->finished_before(now_ms() - 60'000, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  (void)c;
}

}  // namespace orvella::jobs::testing
