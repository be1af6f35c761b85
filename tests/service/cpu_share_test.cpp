// The CPU quota of a process's control group, read from the files the kernel
// shows (laid out here in a scratch directory), for both cgroup versions.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "src/engines/cpu_share.h"
#include "tests/common/wav_bytes.h"

namespace orvella {
namespace {

using testing::ScratchDir;

// Creates the parent directories first, so a case can name a file deep under the cgroup root, such
// as "pod/app/cpu.max", without listing its directories.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, testing::Bytes(text.begin(), text.end()));
}

TEST(CgroupCpuQuota, TableOfLayouts) {
  struct Case {
    const char* name;
    std::string self;                           // /proc/self/cgroup
    std::map<std::string, std::string> files;   // relative to the cgroup root
    std::optional<double> quota;
  };
  // Quotas read as cores, quota over period: "150000 100000" gives 1.5, while "max" or -1 means no
  // quota. In the nested v2 case pod's 2.0 is the smallest along /pod/app, beating pod/app's 4.0
  // and the root's "max".
  const Case cases[] = {
      {"v2 without quota", "0::/\n", {{"cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 container of one and a half", "0::/\n", {{"cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 smallest on the way up", "0::/pod/app\n",
       {{"cpu.max", "max 100000\n"}, {"pod/cpu.max", "200000 100000\n"}, {"pod/app/cpu.max", "400000 100000\n"}},
       2.0},
      {"v2 no files at all", "0::/a/b\n", {}, std::nullopt},
      {"v2 path climbing out is not followed", "0::/../../etc\n", {{"cpu.max", "100000 100000\n"}}, std::nullopt},
      {"v1 cpu,cpuacct without quota", "4:cpu,cpuacct:/\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}, std::nullopt},
      {"v1 separate cpu controller with quota", "2:cpuacct:/\n1:cpu:/docker/x\n",
       {{"cpu/docker/x/cpu.cfs_quota_us", "300000\n"}, {"cpu/docker/x/cpu.cfs_period_us", "100000\n"}}, 3.0},
      {"garbage", "nonsense\n0::\n", {{"cpu.max", "lots 100000\n"}}, std::nullopt},
  };
  // Each case gets a fresh scratch directory, so files from one layout never show up in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write(dir / "self", c.self);
    for (const auto& [name, text] : c.files) write(dir.path() / "root" / name, text);
    // Made even when a case has no files, so the "no files at all" case reads an existing but
    // empty root.
    std::filesystem::create_directories(dir.path() / "root");
    EXPECT_EQ(cgroup_cpu_quota(dir / "self", dir / "root"), c.quota);
  }
}

// A requested 3 is used as is, with its reason, even though the other arguments are 12 and 8. With
// no request, 1 and 8 give 1.
TEST(ChooseThreads, ARequestWinsAndTheCapHolds) {
  EXPECT_EQ(choose_threads(3, 12, 8).threads, 3u);
  EXPECT_EQ(choose_threads(3, 12, 8).reason, "set by --threads");
  const auto automatic = choose_threads(std::nullopt, 1, 8);
  EXPECT_EQ(automatic.threads, 1u);
}

}  // namespace
}  // namespace orvella
