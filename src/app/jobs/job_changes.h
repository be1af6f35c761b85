#pragma once
// Who wants to hear that a job changed: the in-process broadcast that lets a
// job's followers (the event stream) read the store when something was
// written instead of asking it on a timer. Every write this process makes
// goes through the one store of the JobService (ObservedStore), which tells
// this object the job it touched; writes by other replicas of a shared store
// are not seen here, so their followers keep a slower poll as well.
//
// A listener runs on the writer's thread, with the broadcast's lock held:
// it must only hand the news on (post to an executor, set a flag), never
// block nor subscribe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace orvella::jobs {

class JobChanges {
 public:
  using Listener = std::function<void()>;

  // Listening to one job for as long as it lives; no call reaches the
  // listener once it is destroyed.
  class Subscription {
   public:
    Subscription(JobChanges& changes, std::string job_id, std::uint64_t key)
        : changes_(&changes), job_id_(std::move(job_id)), key_(key) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    JobChanges* changes_;
    std::string job_id_;
    std::uint64_t key_;
  };

  Subscription subscribe(std::string job_id, Listener listener);
  // Something of the job was written.
  void changed(std::string_view job_id);

 private:
  void unsubscribe(const std::string& job_id, std::uint64_t key);

  std::mutex mutex_;
  std::uint64_t next_key_ = 0;
  // By job id, then by subscription.
  std::map<std::string, std::map<std::uint64_t, Listener>, std::less<>> listeners_;
};

}  // namespace orvella::jobs
