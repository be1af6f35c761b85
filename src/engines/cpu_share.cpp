/*
 * Works out how many threads inference should use. cgroup_cpu_quota reads the process's cgroup
 * file line by line. For each v2 entry, or each v1 entry listing the cpu controller, it walks from
 * the group's directory up to the mount and keeps the smallest quota over period. choose_threads
 * starts from the affinity mask count, lowers it to that quota's whole processors, then applies
 * the cap, building the reason text as it goes.
 */
#include "src/engines/cpu_share.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvella {
namespace {

std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Accepts only text that is a finite number in full: trailing characters, infinity or anything
// std::stod throws on give nothing.
std::optional<double> parse_number(std::string_view text) {
  try {
    std::size_t used = 0;
    const std::string owned(text);
    const double value = std::stod(owned, &used);
    if (used != owned.size() || !std::isfinite(value)) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// "max 100000" (no quota) or "150000 100000".
std::optional<double> v2_quota(const std::filesystem::path& dir) {
  auto line = first_line(dir / "cpu.max");
  if (!line) return std::nullopt;
  std::istringstream fields(*line);
  std::string quota, period;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  auto q = parse_number(quota), p = parse_number(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  // For example, "150000 100000" gives 1.5 processors.
  return *q / *p;
}

// cpu.cfs_quota_us is -1 without a quota.
std::optional<double> v1_quota(const std::filesystem::path& dir) {
  auto quota = first_line(dir / "cpu.cfs_quota_us");
  auto period = first_line(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  auto q = parse_number(*quota), p = parse_number(*period);
  // Rejecting non-positive values turns the -1 of "no quota" into nothing.
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return *q / *p;
}

// The smallest quota from `group` (relative to `mount`) up to the mount itself.
template <class Read>
std::optional<double> smallest_up(const std::filesystem::path& mount, std::string_view group, Read read) {
  std::optional<double> least;
  // The leading root is dropped so that joining "/a/b" to the mount stays under it; an absolute
  // path would replace the mount.
  std::filesystem::path relative = std::filesystem::path(std::string(group)).relative_path();
  // A group path never climbs above the mount.
  for (const auto& part : relative)
    if (part == "..") return std::nullopt;
  // Reads the group's own directory, then each parent, ending at the mount when relative becomes
  // empty: for "/a/b" it reads a/b, then a, then the mount.
  while (true) {
    if (auto quota = read(mount / relative)) least = least ? std::min(*least, *quota) : *quota;
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return least;
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const std::filesystem::path& self_cgroup,
                                       const std::filesystem::path& cgroup_root) {
  std::ifstream in(self_cgroup);
  if (!in) return std::nullopt;
  std::optional<double> least;
  auto keep = [&least](std::optional<double> quota) {
    if (quota) least = least ? std::min(*least, *quota) : *quota;
  };
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-id:controllers:path
    const auto first = line.find(':');
    // A line with fewer than two colons is skipped.
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view group = std::string_view(line).substr(second + 1);
    // An empty controllers field marks the v2 unified hierarchy.
    if (controllers.empty()) {
      keep(smallest_up(cgroup_root, group, v2_quota));
      continue;
    }
    std::stringstream names{std::string(controllers)};
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name != "cpu") continue;
      // Tries the usual v1 mount names in order and reads only the first one that exists.
      for (const char* mount : {"cpu,cpuacct", "cpu", "cpuacct,cpu"}) {
        if (std::filesystem::is_directory(cgroup_root / mount)) {
          keep(smallest_up(cgroup_root / mount, group, v1_quota));
          break;
        }
      }
    }
  }
  return least;
}

ThreadChoice choose_threads(std::optional<std::size_t> requested, std::size_t cap, std::size_t fallback) {
  if (requested && *requested > 0) return {*requested, "set by --threads"};
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) == 0)
    return {fallback, "the processors available could not be read"};
  const auto allowed = static_cast<std::size_t>(CPU_COUNT(&set));
  const auto in_mask = fmt::format("{} processor{} in the affinity mask", allowed, allowed == 1 ? "" : "s");
  ThreadChoice choice{allowed, in_mask};
  if (auto quota = cgroup_cpu_quota("/proc/self/cgroup", "/sys/fs/cgroup")) {
    // Threads beyond the quota's whole processors would be throttled.
    const auto whole = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(*quota)));
    if (whole < choice.threads)
      choice = {whole, fmt::format("the control group's CPU quota of {:g} processors, {}", *quota, in_mask)};
  }
  // The cap applies last and is added to the reason: 16 processors with a cap of 8 give 8, "16
  // processors in the affinity mask, capped at 8".
  if (choice.threads > cap) {
    choice.reason += fmt::format(", capped at {}", cap);
    choice.threads = cap;
  }
  return choice;
}

}  // namespace orvella
