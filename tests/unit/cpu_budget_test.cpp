/*
 * Checks how a count of usable CPUs is worked out from cgroup quotas, from a rate given as a share
 * of the machine, and from an affinity count capped by an optional limit. The cgroup test passes
 * in the texts of the two proc files as strings and a reader backed by a map, so the contents it
 * expects to be used are all in the table. Each test is a table walked by a loop with non-fatal
 * checks, so one wrong row does not hide the rows after it. The tests share only the constant
 * mount lines, and in all three a fraction of a CPU or a zero count comes out as at least one CPU.
 */
#include "platform/cpu_budget.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// mountinfo lines of the layouts below.
const std::string v1_cpu = "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
// This controller's name begins with "cpu", so a match on a prefix would take it for the cpu
// hierarchy. The row with an unmounted v1 hierarchy has this mount but not the cpu one, and
// expects no limit.
const std::string v1_cpuacct =
    "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n";
// Another name that begins with "cpu". Its row even puts quota files below this mount, and they
// must not count.
const std::string v1_cpuset =
    "34 31 0:31 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
// In the hybrid layout the v2 hierarchy sits beside the v1 ones, so its groups are looked up below
// this directory and not directly below /sys/fs/cgroup.
const std::string v1_unified =
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// One hierarchy carries both controllers, and its mount point has a comma in its name. The
// optional field shared:9 stands before the lone dash, so the file system type has no fixed
// position counted from the start of the line; the lines above have no such field.
const std::string v1_combined = "25 24 0:22 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - "
                                "cgroup cgroup rw,cpu,cpuacct\n";
const std::string v2 =
    "29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 rw\n";
// A mount that is no cgroup at all. It comes first in the rows that use it, so the search has to
// go past it.
const std::string root_fs = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

// One row: the texts and files a process would see, and the limit that must follow from them.
struct Case {
    const char* name;
    // Each line holds a hierarchy number, its controllers and the group's path. An empty
    // controller list, as in "0::/a", marks the v2 hierarchy.
    std::string cgroup;                       // /proc/self/cgroup
    // The fourth field is the mount's root inside the hierarchy and the fifth is the mount point.
    // The root is taken off the group's path before the rest is joined to the mount point: with
    // root /docker/0123abcd, the group /docker/0123abcd/worker is found in the directory worker
    // below the mount point.
    std::string mountinfo;                    // /proc/self/mountinfo
    // Keys must equal the requested path character for character. Some rows hold files that must
    // not be used: in the row with the group path from the host, reading below docker/0123abcd
    // would give 1 CPU where 2 are expected.
    std::map<std::string, std::string> files; // every other path is unreadable
    // nullopt means that no limit was found, which is different from any number. A limit is at
    // least 1, and one too large for the type becomes its greatest value, as the last row expects.
    std::optional<unsigned> cpus;
};

// The answer is the smallest quota divided by its period, over the group and its ancestors up to
// the mount point, rounded up. Quotas cannot be compared without their periods: a parent with
// 100000 per 50000 allows 2 CPUs and its child with 400000 per 100000 allows 4, so the result is
// 2.
TEST(CpuBudget, ReadsTheQuotaOfTheProcessGroup) {
    // Values that set no limit are skipped and do not end the search: -1 in v1, "max" in v2, and
    // zero, negative or malformed numbers. For nested limits of 250000 and 400000 per 100000 the
    // ratios are 2.5 and 4; the smaller one wins and rounds up to 3. Where v1 and v2 both limit
    // the process, the same rule holds across them, so 3 and 2 give 2.
    const std::vector<Case> cases = {
        {"v1 hybrid layout, no quota",
         "4:memory:/x\n1:cpu:/\n0::/\n",
         root_fs + v1_cpu + v1_cpuacct + v1_unified,
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 child with a quota of one CPU",
         "2:cpuacct:/\n1:cpu:/check\n0::/\n",
         root_fs + v1_cpu + v1_cpuacct + v1_unified,
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/check/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/check/cpu.cfs_period_us", "100000\n"}},
         1u},
        {"v1 quota of one and a half CPUs rounds up",
         "3:cpu,cpuacct:/app\n",
         v1_combined,
         {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
         2u},
        {"v1 quota below one CPU is one",
         "3:cpu,cpuacct:/app\n",
         v1_combined,
         {{"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_quota_us", "20000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/app/cpu.cfs_period_us", "100000\n"}},
         1u},
        {"v1 parent's smaller quota wins over the child's",
         "1:cpu:/a/b\n",
         v1_cpu,
         {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "50000\n"},
          {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"}},
         2u},
        {"v1 child's smaller quota wins over the parent's",
         "1:cpu:/a/b/c\n",
         v1_cpu,
         {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "800000\n"},
          {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/a/b/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/a/b/c/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/a/b/c/cpu.cfs_period_us", "100000\n"}},
         3u},
        {"v1 quota without a readable period is no limit",
         "1:cpu:/a\n",
         v1_cpu,
         {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"}},
         std::nullopt},
        {"v1 files unreadable", "1:cpu:/a\n", v1_cpu, {}, std::nullopt},
        {"v1 cpuset is not the cpu controller",
         "5:cpuset:/a\n",
         v1_cpuset,
         {{"/sys/fs/cgroup/cpuset/a/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpuset/a/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v2 max is no limit",
         "0::/user.slice/session.scope\n",
         root_fs + v2,
         {{"/sys/fs/cgroup/user.slice/session.scope/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 max without a period is no limit",
         "0::/a\n",
         v2,
         {{"/sys/fs/cgroup/a/cpu.max", "max\n"}},
         std::nullopt},
        {"v2 quota of one and a half CPUs rounds up",
         "0::/a\n",
         v2,
         {{"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
         2u},
        {"v2 quota below one CPU is one",
         "0::/a\n",
         v2,
         {{"/sys/fs/cgroup/a/cpu.max", "1000 100000\n"}},
         1u},
        {"v2 limit of a parent holds below an unlimited child",
         "0::/kubepods.slice/pod.slice/container.scope\n",
         v2,
         {{"/sys/fs/cgroup/kubepods.slice/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/kubepods.slice/pod.slice/cpu.max", "200000 100000\n"},
          {"/sys/fs/cgroup/kubepods.slice/pod.slice/container.scope/cpu.max", "max 100000\n"}},
         2u},
        {"v2 smallest of nested limits",
         "0::/a/b\n",
         v2,
         {{"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
          {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
         3u},
        {"v2 malformed, zero and negative values are no limit",
         "0::/a/b/c\n",
         v2,
         {{"/sys/fs/cgroup/a/cpu.max", "abc 100000\n"},
          {"/sys/fs/cgroup/a/b/cpu.max", "100000 0\n"},
          {"/sys/fs/cgroup/a/b/c/cpu.max", "-5 100000\n"}},
         std::nullopt},
        {"v2 files unreadable", "0::/a\n", v2, {}, std::nullopt},
        {"v2 in a container with its own cgroup namespace",
         "0::/\n",
         root_fs + "700 690 0:40 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         1u},
        {"v1 container mounted from its own group, group path from the host",
         "11:cpu,cpuacct:/docker/0123abcd\n",
         "800 790 0:23 /docker/0123abcd /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup "
         "rw,cpu,cpuacct\n",
         {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "200000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/0123abcd/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/docker/0123abcd/cpu.cfs_period_us", "100000\n"}},
         2u},
        {"v1 container: a group below the mounted one",
         "11:cpu:/docker/0123abcd/worker\n",
         "800 790 0:23 /docker/0123abcd /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/worker/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu/worker/cpu.cfs_period_us", "100000\n"}},
         3u},
        {"v2 group outside the mount's root: the mount point is the group",
         "0::/../../system.slice/other.service\n",
         "700 690 0:40 / /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"},
          {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"}},
         1u},
        {"v2 group elsewhere than the mounted one: the mount point is the group",
         "0::/system.slice/other.service\n",
         "700 690 0:40 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4u},
        {"of two mounts of the hierarchy, the one that shows the ancestors",
         "1:cpu:/outer/inner\n",
         "32 31 0:29 /outer/inner /mnt/inner rw - cgroup cgroup rw,cpu\n" + v1_cpu,
         {{"/sys/fs/cgroup/cpu/outer/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/outer/cpu.cfs_period_us", "100000\n"},
          {"/mnt/inner/cpu.cfs_quota_us", "-1\n"},
          {"/mnt/inner/cpu.cfs_period_us", "100000\n"}},
         1u},
        {"hybrid: the v1 limit holds where v2 has no cpu files",
         "1:cpu:/limited\n0::/limited\n",
         v1_cpu + v1_unified,
         {{"/sys/fs/cgroup/cpu/limited/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/limited/cpu.cfs_period_us", "100000\n"}},
         1u},
        {"hybrid: both limit, the smaller wins",
         "1:cpu:/a\n0::/b\n",
         v1_cpu + v1_unified,
         {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/b/cpu.max", "200000 100000\n"}},
         2u},
        {"mount point with a space, written escaped",
         "1:cpu:/a\n",
         "32 31 0:29 / /srv/my\\040groups rw - cgroup cgroup rw,cpu\n",
         {{"/srv/my groups/a/cpu.cfs_quota_us", "100000\n"},
          {"/srv/my groups/a/cpu.cfs_period_us", "100000\n"}},
         1u},
        {"group path of a v1 hierarchy that is not mounted",
         "1:cpu:/a\n",
         root_fs + v1_cpuacct,
         {{"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"empty texts", "", "", {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, std::nullopt},
        {"a quota past the range of the count",
         "0::/a\n",
         v2,
         {{"/sys/fs/cgroup/a/cpu.max", "9223372036854775807 1\n"}},
         std::numeric_limits<unsigned>::max()},
    };
    for (const Case& c : cases) {
        // Paths in the order they were requested, kept for the failure message only; neither their
        // order nor their number is checked.
        std::vector<std::string> asked;
        // Captures the row and the list by reference, so it must not be called after this pass of
        // the loop.
        const cpu_budget::ReadFile read = [&](const std::string& path) {
            asked.push_back(path);
            const auto found = c.files.find(path);
            // The second branch names the optional type because nullopt and a plain string have no
            // common type; the lambda's return type follows from it.
            return found == c.files.end() ? std::nullopt
                                          : std::optional<std::string>(found->second);
        };
        const auto cpus = cpu_budget::cgroup_cpu_limit(c.cgroup, c.mountinfo, read);
        std::string tried;
        for (const auto& path : asked) {
            tried += "\n  " + path;
        }
        // Compares two optionals, so a missing limit matches only an expected nullopt. The paths
        // tell a wrong lookup from wrong arithmetic.
        EXPECT_EQ(cpus, c.cpus) << c.name << "; files read:" << tried;
    }
}

// A rate of 10000 stands for the whole machine. The share is rounded up and never falls below one:
// 2500 of 4 CPUs is exactly 1, 2501 is just over 1 and gives 2, and a rate of 0 still gives 1.
TEST(CpuBudget, JobRateInCpus) {
    struct RateCase {
        unsigned rate;
        unsigned machine_cpus;
        unsigned cpus;
    };
    const std::vector<RateCase> cases = {
        {10000, 4, 4}, {2500, 4, 1}, {2501, 4, 2}, {5000, 3, 2},
        {100, 64, 1},  {1, 1, 1},    {0, 8, 1},    {7500, 64, 48},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_budget::cpus_from_rate(c.rate, c.machine_cpus), c.cpus)
            << c.rate << " of " << c.machine_cpus;
    }
}

// The result is the smaller of the two counts, but at least 1, even when the affinity or the limit
// is 0.
TEST(CpuBudget, AffinityCappedByTheLimit) {
    struct CapCase {
        unsigned affinity;
        // Absent means uncapped, unlike 0: an affinity of 8 without a limit stays 8, while 4 with
        // a limit of 0 becomes 1.
        std::optional<unsigned> limit;
        unsigned cpus;
    };
    const std::vector<CapCase> cases = {
        {8, std::nullopt, 8}, {8, 2u, 2}, {2, 8u, 2}, {0, std::nullopt, 1}, {0, 4u, 1}, {4, 0u, 1},
    };
    for (const auto& c : cases) {
        // The optional cannot be streamed itself, so an absent limit shows as 0 in the message.
        EXPECT_EQ(cpu_budget::usable_within(c.affinity, c.limit), c.cpus)
            << c.affinity << " capped by " << c.limit.value_or(0);
    }
}

} // namespace
