/*
 * Keeps listener maps per job under one mutex. subscribe adds a listener under a fresh key,
 * changed calls a job's listeners in key order, and a Subscription's destructor removes its entry.
 */
#include "src/app/jobs/job_changes.h"

namespace orvella::jobs {

JobChanges::Subscription::~Subscription() { changes_->unsubscribe(job_id_, key_); }

JobChanges::Subscription JobChanges::subscribe(std::string job_id, Listener listener) {
  std::lock_guard lock(mutex_);
  const auto key = next_key_++;
  listeners_[job_id].emplace(key, std::move(listener));
  return Subscription(*this, std::move(job_id), key);
}

void JobChanges::changed(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(job_id);
  if (found == listeners_.end()) return;
  for (auto& [key, listener] : found->second) listener();
}

void JobChanges::unsubscribe(const std::string& job_id, std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(job_id);
  if (found == listeners_.end()) return;
  found->second.erase(key);
  // A job with no listeners left is dropped, so the map holds only followed jobs.
  if (found->second.empty()) listeners_.erase(found);
}

}  // namespace orvella::jobs
