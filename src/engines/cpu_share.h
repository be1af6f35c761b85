#pragma once
// How many processors this process may really keep busy: the CPUs of its
// affinity mask (taskset, cpusets), further bounded by the CPU quota of its
// control group (a container's CPU limit), which the host's core count says
// nothing about. Inference threads beyond this only wait for each other.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace orvella {

// The quota of the control group a process is in, in processors (quota over
// period, e.g. 1.5), the smallest along the path from its group up to the
// root; none when no group on the way sets one. `self_cgroup` is the
// process's /proc/<pid>/cgroup, `cgroup_root` where the hierarchy is mounted.
// Reads cgroup v2 ("0::/path", cpu.max) and v1 (the "cpu" controller's
// cpu.cfs_quota_us and cpu.cfs_period_us).
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& self_cgroup,
                                       const std::filesystem::path& cgroup_root);

// A thread count and why it was chosen, for the start-up log.
struct ThreadChoice {
  std::size_t threads = 1;
  std::string reason;
};

// `requested` wins when given. Otherwise the processors of the affinity
// mask, lowered to the whole processors of the cgroup quota (at least one),
// capped at `cap`; `fallback` when the mask cannot be read.
ThreadChoice choose_threads(std::optional<std::size_t> requested, std::size_t cap, std::size_t fallback);

}  // namespace orvella
