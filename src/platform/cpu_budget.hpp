#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// How many CPUs this process may use: the ones it may run on, capped by the CPU time its
// control group (Linux) or job object (Windows) allows. At least 1. The server starts one
// event loop per CPU.
unsigned usable_cpus();

namespace cpu_budget {

// A file's whole text, or nothing where it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs that the CPU quota of this process's control group allows, from the texts of
// /proc/self/cgroup and /proc/self/mountinfo, reading the quota files through `read`: the
// smallest limit along the path from the process's group up to the root of the hierarchy's
// mount, for cgroup v2 (cpu.max) and v1 (cpu.cfs_quota_us over cpu.cfs_period_us) alike,
// rounded up and at least 1. Nothing where no quota applies or none can be read.
std::optional<unsigned> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                         std::string_view mountinfo, const ReadFile& read);

// The CPUs that a job object's hard cap of `rate` allows, in hundredths of a percent of all
// `machine_cpus` together (10000 is the whole machine), rounded up and at least 1.
unsigned cpus_from_rate(unsigned rate, unsigned machine_cpus);

// The CPUs to use: those of the affinity mask (at least 1), no more than `limit`.
unsigned usable_within(unsigned affinity_cpus, std::optional<unsigned> limit);

} // namespace cpu_budget
