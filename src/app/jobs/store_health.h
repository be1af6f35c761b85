#pragma once
// Whether the job store can be reached now, known without asking it on the
// request path: a thread of its own probes the store every few seconds, so
// /ready answers at once (a probe of a database that went away may take the
// connect timeout) and names what is away. Changes are logged once each way.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "src/app/jobs/job_store.h"

namespace orvella::jobs {

class StoreHealth {
 public:
  // `name` is what /ready lists while the store is away ("jobs database").
  StoreHealth(std::shared_ptr<JobStore> store, std::string name, std::chrono::milliseconds period);
  ~StoreHealth();  // stops the probing thread
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

  bool reachable() const { return reachable_.load(); }
  const std::string& name() const { return name_; }

  // A caller that met Unavailable says so: /ready turns at once, and the
  // next probe finds out when it is back.
  void report_unavailable(const StoreError& error);

 private:
  void probe();
  void set(bool reachable, const std::string& detail);

  std::shared_ptr<JobStore> store_;
  std::string name_;
  std::atomic<bool> reachable_{true};
  std::jthread thread_;
};

}  // namespace orvella::jobs
