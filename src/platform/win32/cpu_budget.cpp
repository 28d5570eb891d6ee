#include "platform/cpu_budget.hpp"

#include <windows.h>

#include <bit>

namespace {

// The CPUs of the process's affinity mask. A mask describes one processor group of at most 64
// CPUs: a process whose threads run in several groups has none, and one left unrestricted on
// a machine of several groups may be scheduled on all of them, so both count every CPU.
unsigned affinity_cpus(unsigned machine_cpus) {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
        return machine_cpus;
    }
    if (process == system && GetActiveProcessorGroupCount() > 1) {
        return machine_cpus;
    }
    return static_cast<unsigned>(std::popcount(process));
}

// The CPUs that the hard cap on the CPU rate of the process's job allows, where it is in a job
// that has one (a Windows container's CPU limit is such a cap). A weighted share limits
// nothing while the machine is idle, so it is no cap.
std::optional<unsigned> job_cpus(unsigned machine_cpus) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION info{};
    if (machine_cpus == 0 || !QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation,
                                                        &info, sizeof info, nullptr)) {
        return std::nullopt;
    }
    // With this flag the rate is a pair of 16-bit rates, the upper one the cap.
    constexpr DWORD min_max_rate = 0x10;
    const DWORD flags = info.ControlFlags;
    if (!(flags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE)) {
        return std::nullopt;
    }
    DWORD rate = 0;
    if (flags & min_max_rate) {
        rate = HIWORD(info.CpuRate);
    } else if ((flags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) &&
               !(flags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED)) {
        rate = info.CpuRate;
    }
    if (rate == 0) {
        return std::nullopt;
    }
    return cpu_budget::cpus_from_rate(rate, machine_cpus);
}

} // namespace

unsigned usable_cpus() {
    const unsigned machine_cpus = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return cpu_budget::usable_within(affinity_cpus(machine_cpus), job_cpus(machine_cpus));
}
