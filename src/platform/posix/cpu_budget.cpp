#include "platform/cpu_budget.hpp"

#include <thread>

#ifdef __linux__
#include <cerrno>
#include <fstream>
#include <memory>
#include <sched.h>
#include <sstream>

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(text).str();
}

// The CPUs of the affinity mask, in a set large enough for the machine: the kernel refuses a
// set smaller than its own.
unsigned affinity_cpus() {
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        const auto release = [](cpu_set_t* set) { CPU_FREE(set); };
        const std::unique_ptr<cpu_set_t, decltype(release)> set(CPU_ALLOC(cpus), release);
        if (!set) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<unsigned>(CPU_COUNT_S(size, set.get()));
        }
        if (errno != EINVAL) {
            break;
        }
    }
    return std::thread::hardware_concurrency();
}

} // namespace

unsigned usable_cpus() {
    const auto cgroup = read_file("/proc/self/cgroup");
    const auto mountinfo = read_file("/proc/self/mountinfo");
    std::optional<unsigned> limit;
    if (cgroup && mountinfo) {
        limit = cpu_budget::cgroup_cpu_limit(*cgroup, *mountinfo, read_file);
    }
    return cpu_budget::usable_within(affinity_cpus(), limit);
}

#else

// Elsewhere the online CPUs, as the system reports no narrower budget in a portable way.
unsigned usable_cpus() {
    return cpu_budget::usable_within(std::thread::hardware_concurrency(), std::nullopt);
}

#endif
