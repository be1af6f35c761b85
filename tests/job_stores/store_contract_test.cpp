// The job store contract (src/app/jobs/job_store.h), one table of cases run
// against every store in store_factories().

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/job_stores/store_factories.h"
#include "tests/support/scratch_dir.h"

namespace orvella::testing {
namespace {

using namespace std::chrono_literals;
using jobs::JobStatus;
using jobs::JobStore;
using jobs::StoreError;
using Kind = StoreError::Kind;

// Seeding the generator makes each call give the same bytes on every run, so a failing case
// repeats exactly; each generator output keeps only its low 8 bits through the cast to char.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// Leaves the owner unset, so a caller that wants one owner's page sets it afterwards, as the owner
// test does.
jobs::ListQuery page(std::size_t limit, std::optional<std::string> after = std::nullopt,
                     std::optional<JobStatus> status = std::nullopt) {
  jobs::ListQuery query;
  query.status = status;
  query.limit = limit;
  query.after = std::move(after);
  return query;
}

// A job's chunks once it is gone: NotFound, or (some stores) none.
void expect_no_chunks(JobStore& store, const std::string& id) {
  // Both answers a store may give are accepted: a list, which must then be empty, or an error,
  // which must then be NotFound.
  auto chunks = store.chunks(id);
  if (chunks) EXPECT_TRUE(chunks->empty());
  else EXPECT_EQ(chunks.error().kind, Kind::NotFound);
}

// Binary mode keeps NUL, CR and LF bytes unchanged, so the text can be compared byte for byte with
// what was written.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each parameter is one StoreFactory, and SetUp asks it for a fresh store before every test.
// scratch_ is declared before store_, so it is destroyed after the store and the upload files stay
// on disk for as long as the store lives.
class StoreContract : public ::testing::TestWithParam<StoreFactory> {
 public:
  void SetUp() override { store_ = GetParam().make(); }

  // Submits a job whose upload holds `bytes`.
  jobs::JobRecord submit(const std::string& bytes = "RIFF-upload", std::size_t max_queued = 0,
                         jobs::JobTask task = jobs::JobTask::Inference) {
    // A refused submit is recorded as a non-fatal failure and an empty JobRecord comes back, so
    // the test goes on and fails later on its empty id.
    auto result = try_submit(bytes, max_queued, task);
    if (!result) ADD_FAILURE() << result.error().message;
    return result ? *result : jobs::JobRecord{};
  }

  jobs::StoreResult<jobs::JobRecord> try_submit(const std::string& bytes, std::size_t max_queued = 0,
                                                jobs::JobTask task = jobs::JobTask::Inference,
                                                std::vector<jobs::ReferenceClip> references = {}) {
    // The counter gives each upload a new file (the third call writes upload-3), so an earlier
    // upload is never overwritten. The temporary ofstream flushes and closes at the end of its
    // statement, before submit reads the file.
    const auto path = scratch_.path() / ("upload-" + std::to_string(++uploads_));
    std::ofstream(path, std::ios::binary) << bytes;
    // upload_bytes is the true size of what was written; the fixed options_json and file name are
    // read back in the first test.
    return store_->submit({.task = task,
                           .options_json = R"({"word_timestamps":"true"})",
                           .file_name = "meeting.wav",
                           .upload = path,
                           .upload_bytes = bytes.size(),
                           .upload_suffix = ".wav",
                           .references = std::move(references)},
                          max_queued);
  }

  // Submits a job as `owner`, with that owner's share of the queue and a file name of its own.
  jobs::StoreResult<jobs::JobRecord> try_submit_as(std::string owner, std::size_t share = 0,
                                                   std::string file_name = "meeting.wav") {
    // "RIFF-upload" is 11 bytes, which is why upload_bytes is 11. The global bound passed below is
    // 0, so only the owner's share is set here.
    const auto path = scratch_.path() / ("upload-" + std::to_string(++uploads_));
    std::ofstream(path, std::ios::binary) << "RIFF-upload";
    return store_->submit({.file_name = std::move(file_name),
                           .upload = path,
                           .upload_bytes = 11,
                           .owner = std::move(owner),
                           .max_queued_for_owner = share},
                          0);
  }

  // store_->claim answers a result holding an optional: an error fails the test, an empty optional
  // means the queue was empty, and either one makes this return a default Claim. The 60 s default
  // keeps a lease from running out during a test unless a case shortens it.
  jobs::Claim claim(std::string_view worker, std::chrono::milliseconds lease = 60s) {
    auto claimed = store_->claim(worker, lease);
    if (!claimed) ADD_FAILURE() << claimed.error().message;
    if (claimed && !*claimed) ADD_FAILURE() << "nothing to claim";
    return claimed && *claimed ? **claimed : jobs::Claim{};
  }

  std::filesystem::path destination(std::string_view name) { return scratch_.path() / name; }

  // Holds the upload files, the exported copies and the answers of the current test.
  ScratchDir scratch_;
  std::unique_ptr<JobStore> store_;
  // Counts uploads so that file names never repeat within one test.
  int uploads_ = 0;
};

TEST_P(StoreContract, SubmittedJobIsQueuedWithItsUploadKeptWhole) {
  // Larger than one piece of any store that splits bulk data.
  const std::string bytes = random_bytes((5u << 20) / 2 + 17, 1);
  const auto job = submit(bytes, 0, jobs::JobTask::Diarize);
  EXPECT_TRUE(jobs::is_valid_job_id(job.id)) << job.id;
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_EQ(job.task, jobs::JobTask::Diarize);
  EXPECT_EQ(job.upload_bytes, bytes.size());

  auto read = store_->get(job.id);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->id, job.id);
  EXPECT_EQ(read->options_json, R"({"word_timestamps":"true"})");
  EXPECT_EQ(read->file_name, "meeting.wav");
  EXPECT_EQ(read->progress.stage, jobs::JobStage::Queued);
  EXPECT_GT(read->created_at, 0);
  // A job that has not been claimed yet has neither a start time nor a finish time.
  EXPECT_FALSE(read->started_at);
  EXPECT_FALSE(read->finished_at);
  // The version returned by submit must match the stored one, so a caller can rely on the returned
  // record.
  EXPECT_EQ(read->version, job.version);

  ASSERT_TRUE(store_->export_upload(job.id, destination("copy.wav")));
  // EXPECT_TRUE on == instead of EXPECT_EQ, so that a failure does not print megabytes of binary
  // data.
  EXPECT_TRUE(read_file(destination("copy.wav")) == bytes);
  EXPECT_EQ(*store_->queued_count(), 1u);
}

// Clips are compared by position, so order is part of the check. An ASSERT here only leaves this
// helper and does not end the calling test.
void expect_clips(JobStore& store, const std::string& id, const std::vector<jobs::ReferenceClip>& expected) {
  auto kept = store.references(id);
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_EQ(kept->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(kept->at(i).audio == expected[i].audio) << i;
    EXPECT_EQ(kept->at(i).suffix, expected[i].suffix) << i;
  }
}

// Known speakers' clips stay with a job, in order, for every run of it until
// it finishes; then they go with its upload.
TEST_P(StoreContract, ReferenceClipsAreKeptInOrderUntilTheJobFinishes) {
  // More than ten (an order by name would put the tenth second), one larger
  // than a piece of any store that splits bulk data, and one empty.
  std::vector<jobs::ReferenceClip> clips;
  // Eleven clips of 100 to 110 bytes, each with its own seed; even indexes get ".mp3" and odd ones
  // ".wav".
  for (unsigned i = 0; i < 11; ++i) clips.push_back({random_bytes(100 + i, 10 + i), i % 2 ? ".wav" : ".mp3"});
  // Clip 3 becomes (3 << 20) / 2 + 5 = 1,572,869 bytes.
  clips[3].audio = random_bytes((3u << 20) / 2 + 5, 4);
  clips[5].audio.clear();
  // Gives a suffix that is neither of the two used above.
  clips[7].suffix = ".audio";

  auto with_clips = try_submit("RIFF-a", 0, jobs::JobTask::Diarize, clips);
  ASSERT_TRUE(with_clips) << with_clips.error().message;
  auto without = try_submit("RIFF-b", 0, jobs::JobTask::Diarize, {});
  ASSERT_TRUE(without) << without.error().message;
  expect_clips(*store_, with_clips->id, clips);
  expect_clips(*store_, without->id, {});
  // An id that no submit returned here must read as NotFound, not as an empty list.
  EXPECT_EQ(store_->references("AAAAAAAAAAAAAAAAAAAAAA").error().kind, Kind::NotFound);

  // A run taken over after its lease ran out reads them again.
  const auto first = claim("w1", 200ms);
  ASSERT_EQ(first.job.id, with_clips->id);
  std::this_thread::sleep_for(400ms);
  const auto taken = claim("w2");
  ASSERT_EQ(taken.job.id, with_clips->id);
  expect_clips(*store_, with_clips->id, clips);

  ASSERT_TRUE(store_->succeed(taken.lease, {{"json", "{}"}}));
  // Once the job has succeeded, its clips read as an empty list, not as NotFound.
  expect_clips(*store_, with_clips->id, {});
  auto failed = try_submit("RIFF-c", 0, jobs::JobTask::Inference, {clips[0]});
  ASSERT_TRUE(failed);
  // This claim takes `without`, the next oldest, which leaves `failed` for the claim after it.
  claim("w1");  // `without`
  const auto held = claim("w1");
  ASSERT_EQ(held.job.id, failed->id);
  // A failed finish drops the clips the same way a success does.
  ASSERT_TRUE(store_->fail_job(held.lease, {400, "refused"}));
  expect_clips(*store_, failed->id, {});

  // Deleted with a queued job.
  auto queued = try_submit("RIFF-d", 0, jobs::JobTask::Diarize, {clips[1]});
  ASSERT_TRUE(queued);
  ASSERT_TRUE(store_->cancel(queued->id));
  ASSERT_TRUE(store_->remove(queued->id));
  // After remove, the clips are gone along with the job itself, so the lookup is NotFound.
  EXPECT_EQ(store_->references(queued->id).error().kind, Kind::NotFound);
}

TEST_P(StoreContract, IdsAreDistinct) {
  std::set<std::string> ids;
  // Twenty submits in a row; the set keeps only distinct ids, so a repeated id would leave fewer
  // than 20.
  for (int i = 0; i < 20; ++i) ids.insert(submit().id);
  EXPECT_EQ(ids.size(), 20u);
}

TEST_P(StoreContract, ClaimsHandOutTheOldestQueuedJobFirst) {
  const auto first = submit();
  const auto second = submit();
  const auto third = submit();
  EXPECT_EQ(claim("w1").job.id, first.id);
  EXPECT_EQ(claim("w2").job.id, second.id);
  const auto last = claim("w1");
  EXPECT_EQ(last.job.id, third.id);
  EXPECT_EQ(last.job.status, JobStatus::Running);
  EXPECT_TRUE(last.job.started_at);
  EXPECT_EQ(last.lease.worker_id, "w1");
  // The lease was asked for 60 s, and checking only 30 s of it leaves room for a slow run.
  EXPECT_GT(last.lease.lease_until, jobs::now_ms() + 30'000);
  // An empty queue is a successful claim with nothing in it, not an error.
  auto none = store_->claim("w3", 60s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(*store_->queued_count(), 0u);
}

// Chunk 2 is written before chunk 0, and chunk 0 is written twice. Reads must come back sorted by
// index, the second write of an index must replace the first, and the job's progress must be the
// one given with the last write.
TEST_P(StoreContract, ChunksReplaceByIndexAndComeBackInOrderWithTheirProgress) {
  const auto job = submit();
  const auto held = claim("w1");
  // The fields are stage, audio_seconds, audio_seconds_done, chunks_total and chunks_done, as the
  // checks at the end of this test read them back.
  const jobs::JobProgress progress{jobs::JobStage::Transcribing, 180.5, 60.0, 3, 1};
  ASSERT_TRUE(store_->put_chunk(held.lease, {2, 3, 180.5, R"({"chunk":2})"}, progress));
  ASSERT_TRUE(store_->put_chunk(held.lease, {0, 3, 180.5, R"({"chunk":"first try"})"}, progress));
  ASSERT_TRUE(store_->put_chunk(held.lease, {0, 3, 180.5, R"({"chunk":0})"}, {jobs::JobStage::Transcribing, 180.5, 120.0, 3, 2}));

  auto chunks = store_->chunks(job.id);
  ASSERT_TRUE(chunks) << chunks.error().message;
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].index, 0u);
  EXPECT_EQ((*chunks)[0].body, R"({"chunk":0})");
  EXPECT_EQ((*chunks)[0].plan_total, 3u);
  EXPECT_EQ((*chunks)[0].audio_seconds, 180.5);
  EXPECT_EQ((*chunks)[1].index, 2u);
  // From an index on: only those chunks are read (a follower's next look).
  for (const auto& [first, indexes] : std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>{
           {0, {0, 2}}, {1, {2}}, {2, {2}}, {3, {}}}) {
    // chunks_from returns the chunks whose index is at least `first`: starting from 1 gives {2}
    // because there is no chunk 1, and starting from 3 gives nothing.
    auto from = store_->chunks_from(job.id, first);
    ASSERT_TRUE(from) << from.error().message;
    std::vector<std::uint64_t> read;
    for (const auto& chunk : *from) read.push_back(chunk.index);
    EXPECT_EQ(read, indexes) << "from " << first;
  }

  const auto read = *store_->get(job.id);
  EXPECT_EQ(read.progress.stage, jobs::JobStage::Transcribing);
  EXPECT_EQ(read.progress.audio_seconds, 180.5);
  EXPECT_EQ(read.progress.audio_seconds_done, 120.0);
  EXPECT_EQ(read.progress.chunks_total, 3u);
  EXPECT_EQ(read.progress.chunks_done, 2u);
  EXPECT_GT(read.version, held.job.version);
}

TEST_P(StoreContract, EveryWriteRaisesTheVersion) {
  const auto job = submit();
  auto held = claim("w1");
  // The claim is itself a write, so the version it returns must already be above the one from
  // submit.
  std::uint64_t seen = held.job.version;
  EXPECT_GT(seen, job.version);
  // succeed comes last because it ends the lease that the other writes need.
  const std::vector<std::pair<std::string, std::function<jobs::StoreResult<void>()>>> writes = {
      {"set_progress", [&] { return store_->set_progress(held.lease, {jobs::JobStage::Preparing, 0, 0, 0, 0}); }},
      {"put_chunk", [&] { return store_->put_chunk(held.lease, {0, 1, 1.0, "{}"}, {jobs::JobStage::Merging, 1, 1, 1, 1}); }},
      {"succeed", [&] { return store_->succeed(held.lease, {{"json", "{}"}}); }},
  };
  // Each write is compared with the version after the write before it, so every single step has to
  // raise it.
  for (const auto& [name, write] : writes) {
    auto done = write();
    ASSERT_TRUE(done) << name << ": " << done.error().message;
    const auto now = store_->get(job.id)->version;
    EXPECT_GT(now, seen) << name;
    seen = now;
  }
}

TEST_P(StoreContract, SucceededJobKeepsEachAnswerByName) {
  const auto job = submit();
  const auto held = claim("w1");
  // 1,572,864 bytes, a size set by the comment of the first test.
  const std::string large = random_bytes((3u << 20) / 2, 2);
  // The "text" answer is empty on purpose: an empty answer must still exist, unlike the "vtt"
  // answer that was never given.
  ASSERT_TRUE(store_->succeed(held.lease, {{"json", R"({"text":"hello"})"}, {"text", ""}, {"srt", large}}));

  const auto read = *store_->get(job.id);
  EXPECT_EQ(read.status, JobStatus::Succeeded);
  EXPECT_EQ(read.progress.stage, jobs::JobStage::Done);
  ASSERT_TRUE(read.finished_at);
  EXPECT_GE(*read.finished_at, read.created_at);

  const std::vector<std::pair<std::string, std::string>> answers = {
      {"json", R"({"text":"hello"})"}, {"text", ""}, {"srt", large}};
  for (const auto& [name, body] : answers) {
    const auto path = destination("answer-" + name);
    auto exported = store_->export_result(job.id, name, path);
    ASSERT_TRUE(exported) << name << ": " << exported.error().message;
    EXPECT_TRUE(read_file(path) == body) << name;
  }
  auto missing = store_->export_result(job.id, "vtt", destination("vtt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
}

TEST_P(StoreContract, FailedJobKeepsTheAnswerTheSynchronousEndpointWouldGive) {
  const auto job = submit();
  const auto held = claim("w1");
  // The failure keeps the HTTP status and message that the caller is shown.
  ASSERT_TRUE(store_->fail_job(held.lease, {415, "unsupported audio format"}));
  const auto read = *store_->get(job.id);
  EXPECT_EQ(read.status, JobStatus::Failed);
  ASSERT_TRUE(read.failure);
  EXPECT_EQ(read.failure->status, 415u);
  EXPECT_EQ(read.failure->message, "unsupported audio format");
  EXPECT_TRUE(read.finished_at);
}

TEST_P(StoreContract, ReleasedJobIsClaimableAgainWithItsProgress) {
  const auto job = submit();
  const auto held = claim("w1");
  ASSERT_TRUE(store_->put_chunk(held.lease, {0, 2, 10.0, "{}"}, {jobs::JobStage::Transcribing, 10.0, 5.0, 2, 1}));
  // The one chunk written before the release must survive it.
  ASSERT_TRUE(store_->release(held.lease));
  // Stores differ in how a released job reads (queued again, or running
  // with no holder); either way the next claim takes it at once.
  const auto again = claim("w2");
  EXPECT_EQ(again.job.id, job.id);
  EXPECT_EQ(again.job.progress.chunks_done, 1u);
  // A job claimed again keeps its first start time; the new claim does not reset it.
  EXPECT_EQ(again.job.started_at, held.job.started_at);
  EXPECT_EQ(store_->chunks(job.id)->size(), 1u);
}

// A worker whose lease ran out and was taken over, or whose job was canceled,
// writes nothing more: every write under its lease fails LeaseLost.
TEST_P(StoreContract, WritesUnderALostLeaseFailAndChangeNothing) {
  // Each case takes w1's lease away in its own way: it expires and is taken over, the job is
  // canceled, or the job is finished.
  struct Case {
    std::string name;
    std::function<void(StoreContract&, const jobs::Claim&)> lose;
  };
  const std::vector<Case> cases = {
      {"expired and taken over",
       [](StoreContract& self, const jobs::Claim&) {
         std::this_thread::sleep_for(400ms);
         const auto taken = self.claim("w2");
         EXPECT_EQ(taken.lease.worker_id, "w2");
       }},
      {"canceled", [](StoreContract& self, const jobs::Claim& held) { ASSERT_TRUE(self.store_->cancel(held.job.id)); }},
      {"finished", [](StoreContract& self, const jobs::Claim& held) {
         ASSERT_TRUE(self.store_->fail_job(held.lease, {500, "gone"}));
       }}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto job = submit();
    // Only the expiry case needs a short lease; the others hold theirs for 60 s.
    const auto held = claim("w1", test.name == "expired and taken over" ? 200ms : 60s);
    ASSERT_EQ(held.job.id, job.id);
    // Written while the lease is still held, so the check after the case can show that the late
    // "overwritten" chunk did not replace it.
    ASSERT_TRUE(store_->put_chunk(held.lease, {0, 2, 10.0, "kept"}, {jobs::JobStage::Transcribing, 10, 5, 2, 1}));
    test.lose(*this, held);
    // Taken after the lease is lost, so the version change made by losing it does not count
    // against the late writes.
    const auto before = *store_->get(job.id);

    // renew answers a new lease instead of nothing, so this wrapper turns it into a
    // StoreResult<void> like the other writes.
    const std::vector<std::pair<std::string, std::function<jobs::StoreResult<void>()>>> writes = {
        {"renew", [&]() -> jobs::StoreResult<void> {
           auto renewed = store_->renew(held.lease, 60s);
           if (!renewed) return fail(renewed.error());
           return {};
         }},
        {"set_progress", [&] { return store_->set_progress(held.lease, {jobs::JobStage::Merging, 10, 10, 2, 2}); }},
        {"put_chunk", [&] { return store_->put_chunk(held.lease, {0, 2, 10.0, "overwritten"}, {jobs::JobStage::Merging, 10, 10, 2, 2}); }},
        {"succeed", [&] { return store_->succeed(held.lease, {{"json", "{}"}}); }},
        {"fail_job", [&] { return store_->fail_job(held.lease, {500, "late"}); }},
        {"release", [&] { return store_->release(held.lease); }},
    };
    for (const auto& [name, write] : writes) {
      auto done = write();
      ASSERT_FALSE(done) << name;
      EXPECT_EQ(done.error().kind, Kind::LeaseLost) << name << ": " << done.error().message;
    }
    // Status, version, progress and the chunk must all match their values before the late writes.
    const auto after = *store_->get(job.id);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.progress.chunks_done, 1u);
    EXPECT_EQ(store_->chunks(job.id)->at(0).body, "kept");
    // The late succeed left no answer, and in the "finished" case fail_job stored none either.
    EXPECT_FALSE(store_->export_result(job.id, "json", destination("late.json")));
    // Remove must succeed whatever state the case left behind: running under w2, canceled, or
    // failed.
    ASSERT_TRUE(store_->remove(job.id));
  }
}

TEST_P(StoreContract, RenewedLeaseOutlivesItsFirstTerm) {
  const auto job = submit();
  const auto held = claim("w1", 300ms);
  // The renewed lease must be used from here on; its end time lies past the end time of the 300 ms
  // first term.
  auto renewed = store_->renew(held.lease, 60s);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_GT(renewed->lease_until, held.lease.lease_until);
  // This waits past the first 300 ms term; if the renewal were ignored, w2's claim would take the
  // job over.
  std::this_thread::sleep_for(500ms);
  auto none = store_->claim("w2", 60s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a renewed lease was taken over";
  EXPECT_TRUE(store_->set_progress(*renewed, {jobs::JobStage::Preparing, 0, 0, 0, 0}));
}

TEST_P(StoreContract, ExpiredLeaseIsTakenOverWithFinishedChunksKept) {
  const auto job = submit();
  const auto held = claim("w1", 200ms);
  ASSERT_TRUE(store_->put_chunk(held.lease, {0, 3, 30.0, "first"}, {jobs::JobStage::Transcribing, 30, 10, 3, 1}));
  std::this_thread::sleep_for(400ms);
  const auto taken = claim("w2");
  EXPECT_EQ(taken.job.id, job.id);
  // A job taken over stays Running under its new holder and keeps its chunks and its first start
  // time.
  EXPECT_EQ(taken.job.status, JobStatus::Running);
  EXPECT_EQ(taken.job.progress.chunks_done, 1u);
  EXPECT_EQ(taken.job.started_at, held.job.started_at);
  ASSERT_EQ(store_->chunks(job.id)->size(), 1u);
  EXPECT_TRUE(store_->succeed(taken.lease, {{"json", "{}"}}));
}

TEST_P(StoreContract, CancelEndsQueuedAndRunningJobsAndLeavesFinishedOnes) {
  const auto running = submit();
  const auto finished = submit();
  const auto queued = submit();
  ASSERT_EQ(claim("w1").job.id, running.id);
  // w2's claim takes `finished`, the next oldest, and succeeds it at once, while `queued` is still
  // waiting.
  ASSERT_TRUE(store_->succeed(claim("w2").lease, {{"json", "{}"}}));

  for (const auto& job : {running, queued}) {
    auto canceled = store_->cancel(job.id);
    ASSERT_TRUE(canceled) << canceled.error().message;
    EXPECT_EQ(canceled->status, JobStatus::Canceled);
    EXPECT_TRUE(canceled->finished_at);
    EXPECT_GT(canceled->version, job.version);
  }
  // Canceling a finished job is not an error: the record comes back with its final status
  // unchanged.
  auto left = store_->cancel(finished.id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->status, JobStatus::Succeeded);
  // Both `running` and `queued` were canceled, so nothing is left to claim.
  auto none = store_->claim("w3", 60s);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a canceled job was handed out";
}

TEST_P(StoreContract, RemovedJobLeavesNothing) {
  const auto job = submit(random_bytes(3000, 3));
  const auto held = claim("w1");
  ASSERT_TRUE(store_->put_chunk(held.lease, {0, 1, 1.0, "{}"}, {jobs::JobStage::Merging, 1, 1, 1, 1}));
  ASSERT_TRUE(store_->succeed(held.lease, {{"json", "{}"}}));
  ASSERT_TRUE(store_->remove(job.id));

  // Removing it again may succeed (nothing left to remove) or say NotFound.
  auto removed_again = store_->remove(job.id);
  if (!removed_again) {
    EXPECT_EQ(removed_again.error().kind, Kind::NotFound);
  }
  EXPECT_EQ(store_->get(job.id).error().kind, Kind::NotFound);
  expect_no_chunks(*store_, job.id);
  // A failed export must not create the destination file, as the check two lines below shows.
  EXPECT_EQ(store_->export_upload(job.id, destination("u")).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->export_result(job.id, "json", destination("r")).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->cancel(job.id).error().kind, Kind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(destination("u")));
  // A default query lists every job, and none is left.
  EXPECT_EQ(store_->list({})->jobs.size(), 0u);
}

TEST_P(StoreContract, UnknownIdsAreNotFound) {
  const std::string unknown = "AAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_EQ(store_->get(unknown).error().kind, Kind::NotFound);
  expect_no_chunks(*store_, unknown);
  EXPECT_EQ(store_->cancel(unknown).error().kind, Kind::NotFound);
  EXPECT_EQ(store_->export_upload(unknown, destination("u")).error().kind, Kind::NotFound);
}

TEST_P(StoreContract, QueueBoundRefusesAndKeepsNothing) {
  // With a bound of 2, the first two submits fill the queue.
  submit("a", 2);
  submit("b", 2);
  auto refused = try_submit("c", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::QueueFull);
  // The refused job must not be stored.
  EXPECT_EQ(store_->list({})->jobs.size(), 2u);
  // A running job no longer waits: room again.
  claim("w1");
  EXPECT_TRUE(try_submit("d", 2));
}

// Each owner lists its own jobs and has its own share of the queue; a page
// without an owner holds everyone's.
TEST_P(StoreContract, OwnersListTheirOwnJobsAndHaveAShareOfTheQueue) {
  // Each owner has a share of 2 and the global bound is 0.
  const auto a1 = try_submit_as("alice", 2);
  const auto b1 = try_submit_as("bob", 2);
  const auto a2 = try_submit_as("alice", 2);
  ASSERT_TRUE(a1 && b1 && a2);
  EXPECT_EQ(store_->get(b1->id)->owner, "bob");

  auto alices = page(20);
  alices.owner = "alice";
  auto listed = store_->list(alices);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->jobs.size(), 2u);
  // Newest first: a2 comes before a1.
  EXPECT_EQ(listed->jobs[0].id, a2->id);
  EXPECT_EQ(listed->jobs[1].id, a1->id);
  EXPECT_EQ(store_->list(page(20))->jobs.size(), 3u);
  EXPECT_EQ(*store_->queued_count_of("alice"), 2u);
  EXPECT_EQ(*store_->queued_count_of("carol"), 0u);

  auto refused = try_submit_as("alice", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::QueueFull);
  // This message tells an owner's full share apart from the global QueueFull.
  EXPECT_EQ(refused.error().message, jobs::OWNER_SHARE_FULL);
  // a1, b1 and a2 are still queued.
  EXPECT_EQ(*store_->queued_count(), 3u) << "the refused job was kept";
  EXPECT_TRUE(try_submit_as("bob", 2)) << "another owner still has room";
  // A running job no longer waits: room again in its owner's share.
  claim("w1");
  EXPECT_TRUE(try_submit_as("alice", 2));
}

// Whatever bytes a client's file name holds, every store keeps the same text:
// UTF-8 repaired as the JSON answers repair it, and a NUL replaced alike.
TEST_P(StoreContract, FileNamesAreKeptAlikeWhateverTheirBytes) {
  // `sent` is the name as the client gave it, and `kept` is what every store must return.
  struct Case {
    std::string sent;
    std::string kept;
  };
  // Each invalid byte gets its own three-byte replacement sequence: two bad bytes give two of
  // them, and a lead byte cut off by '.' gives one.
  const Case cases[] = {
      {"meeting.wav", "meeting.wav"},
      {"r\xC3\xA9union.mp3", "r\xC3\xA9union.mp3"},
      {"bad\xFF\xFEname.wav", "bad\xEF\xBF\xBD\xEF\xBF\xBDname.wav"},
      {"cut\xC3.wav", "cut\xEF\xBF\xBD.wav"},
      {std::string("nul\0after.wav", 13), "nul\xEF\xBF\xBD" "after.wav"},
  };
  for (const auto& c : cases) {
    // No owner and a share of 0, so only the file name differs between cases.
    auto submitted = try_submit_as("", 0, c.sent);
    ASSERT_TRUE(submitted) << submitted.error().message;
    EXPECT_EQ(submitted->file_name, c.kept);
    EXPECT_EQ(store_->get(submitted->id)->file_name, c.kept);
  }
}

TEST_P(StoreContract, ListIsNewestFirstInPagesAndFilters) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(submit().id);
  // The claim takes ids[0], the oldest, so exactly one job is Failed.
  ASSERT_TRUE(store_->fail_job(claim("w1").lease, {500, "x"}));  // ids[0]

  auto first = store_->list(page(2));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->jobs.size(), 2u);
  EXPECT_EQ(first->jobs[0].id, ids[4]);
  EXPECT_EQ(first->jobs[1].id, ids[3]);
  EXPECT_TRUE(first->has_more);
  // The cursor is the last id of the previous page; the next page starts just after it.
  auto second = store_->list(page(2, ids[3]));
  ASSERT_EQ(second->jobs.size(), 2u);
  EXPECT_EQ(second->jobs[0].id, ids[2]);
  EXPECT_TRUE(second->has_more);
  // After ids[1] only ids[0] remains, so has_more is false.
  auto last = store_->list(page(2, ids[1]));
  ASSERT_EQ(last->jobs.size(), 1u);
  EXPECT_EQ(last->jobs[0].id, ids[0]);
  EXPECT_FALSE(last->has_more);

  auto failed = store_->list(page(20, std::nullopt, JobStatus::Failed));
  ASSERT_EQ(failed->jobs.size(), 1u);
  EXPECT_EQ(failed->jobs[0].id, ids[0]);
  EXPECT_FALSE(failed->has_more);
  EXPECT_EQ(store_->list(page(20, std::nullopt, JobStatus::Queued))->jobs.size(), 4u);
}

TEST_P(StoreContract, FinishedBeforeNamesOnlyFinishedJobsOldestFirst) {
  const auto a = submit();
  const auto b = submit();
  const auto c = submit();
  submit();  // stays queued
  ASSERT_TRUE(store_->succeed(claim("w").lease, {{"json", "{}"}}));
  // The 20 ms pauses give each job a later finish time than the one before, so oldest first has
  // one clear order: a succeeded, b failed, c canceled.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(store_->fail_job(claim("w").lease, {500, "x"}));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(store_->cancel(c.id));
  std::this_thread::sleep_for(20ms);

  const auto cutoff = jobs::now_ms() + 1000;
  // The queued fourth job never appears, because only finished jobs are named.
  EXPECT_EQ(*store_->finished_before(cutoff, 10), (std::vector<std::string>{a.id, b.id, c.id}));
  EXPECT_EQ(*store_->finished_before(cutoff, 2), (std::vector<std::string>{a.id, b.id}));
  // A cutoff equal to a's finish time returns nothing, so the comparison is strictly before.
  EXPECT_EQ(store_->finished_before(store_->get(a.id)->finished_at.value(), 10)->size(), 0u);
}

// Workers on several threads claim each job exactly once.
TEST_P(StoreContract, ConcurrentClaimsTakeEachJobOnce) {
  // Four workers share 30 jobs; each worker claims and succeeds until it finds the queue empty.
  constexpr int JOBS = 30;
  for (int i = 0; i < JOBS; ++i) submit();
  std::mutex mutex;
  std::vector<std::string> taken;
  std::atomic<int> errors{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      const std::string worker = "w" + std::to_string(w);
      for (;;) {
        auto claimed = store_->claim(worker, 60s);
        if (!claimed) {
          // Any claim error ends that worker after it is counted, and the count must be 0 at the
          // end.
          ++errors;
          return;
        }
        if (!*claimed) return;
        if (!store_->succeed((*claimed)->lease, {{"json", "{}"}})) ++errors;
        std::lock_guard lock(mutex);
        taken.push_back((*claimed)->job.id);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(JOBS));
  // 30 entries and 30 distinct ids together mean no job was taken twice and none was missed.
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), static_cast<std::size_t>(JOBS));
}

// The factory's name becomes the test suffix, for example
// Stores/StoreContract.IdsAreDistinct/Sqlite.
INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::ValuesIn(store_factories()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvella::testing
