#include "platform/cpu_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace cpu_budget {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool contains(const std::vector<std::string_view>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// mountinfo writes space, tab, newline and backslash in paths as three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 +
                                         (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::optional<std::int64_t> number(std::string_view text) {
    text = trimmed(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// QUOTA microseconds of CPU time every PERIOD, as whole CPUs, rounded up; nothing when either
// is not a usable number, as a limit that cannot be understood is no limit.
std::optional<unsigned> cpus_of_quota(std::optional<std::int64_t> quota,
                                      std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) {
        return std::nullopt;
    }
    const auto q = static_cast<std::uint64_t>(*quota);
    const auto p = static_cast<std::uint64_t>(*period);
    const std::uint64_t cpus = q / p + (q % p != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

// cgroup v2: "max PERIOD" (no limit) or "QUOTA PERIOD".
std::optional<unsigned> v2_limit(const std::string& dir, const ReadFile& read) {
    const auto text = read(dir + "/cpu.max");
    if (!text) {
        return std::nullopt;
    }
    const auto words = split(trimmed(*text), ' ');
    if (words.size() != 2 || words[0] == "max") {
        return std::nullopt;
    }
    return cpus_of_quota(number(words[0]), number(words[1]));
}

// cgroup v1: a quota of -1 is no limit.
std::optional<unsigned> v1_limit(const std::string& dir, const ReadFile& read) {
    const auto quota = read(dir + "/cpu.cfs_quota_us");
    if (!quota) {
        return std::nullopt;
    }
    const auto q = number(*quota);
    if (!q || *q < 0) {
        return std::nullopt;
    }
    const auto period = read(dir + "/cpu.cfs_period_us");
    return period ? cpus_of_quota(q, number(*period)) : std::nullopt;
}

std::optional<unsigned> smaller(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

struct Mount {
    std::string root;  // the group of the hierarchy that is mounted
    std::string point; // where it is mounted
};

// Where `path` lies below `root`: the rest of it ("" for the root itself), or nothing.
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
    if (root == "/") {
        return path == "/" ? std::string_view() : path;
    }
    if (path == root) {
        return std::string_view();
    }
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return path.substr(root.size());
    }
    return std::nullopt;
}

// The smallest limit from the group at `path` up to its mount's root, each level's read with
// `level_limit`. Of several mounts of the hierarchy, the one mounted from nearest its root shows
// the most levels. A group that lies outside every mount's root (a container's mount of its own
// group seen with a group path from another cgroup namespace, or a path with "..") cannot be
// followed; then the mount point, the part of the hierarchy the process was given, is taken as
// its group.
template <typename LevelLimit>
std::optional<unsigned> limit_along(std::string_view path, const std::vector<Mount>& mounts,
                                    LevelLimit level_limit) {
    if (mounts.empty() || path.empty() || path.front() != '/') {
        return std::nullopt;
    }
    const bool climbs = contains(split(path, '/'), "..");
    const Mount* chosen = nullptr;
    std::string_view rest;
    for (const Mount& mount : mounts) {
        const auto under = climbs ? std::nullopt : below(path, mount.root);
        if (under && (!chosen || mount.root.size() < chosen->root.size())) {
            chosen = &mount;
            rest = *under;
        }
    }
    if (!chosen) {
        chosen = &mounts.front();
        rest = {};
    }
    std::string_view point = chosen->point;
    if (point.ends_with('/')) {
        point.remove_suffix(1);
    }
    std::optional<unsigned> limit;
    for (;;) {
        limit = smaller(limit, level_limit(std::string(point) + std::string(rest)));
        if (rest.empty()) {
            return limit;
        }
        rest = rest.substr(0, rest.rfind('/'));
    }
}

} // namespace

std::optional<unsigned> cgroup_cpu_limit(std::string_view proc_self_cgroup,
                                         std::string_view mountinfo, const ReadFile& read) {
    // Lines "ID:CONTROLLERS:PATH"; v2's is "0::PATH", v1's cpu controller may share its
    // hierarchy with others ("cpu,cpuacct").
    std::optional<std::string_view> v1_path;
    std::optional<std::string_view> v2_path;
    for (std::string_view line : split(proc_self_cgroup, '\n')) {
        const auto first = line.find(':');
        const auto second = line.find(':', first == std::string_view::npos ? first : first + 1);
        if (second == std::string_view::npos) {
            continue;
        }
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (id == "0" && controllers.empty()) {
            v2_path = path;
        } else if (contains(split(controllers, ','), "cpu")) {
            v1_path = path;
        }
    }

    // Lines "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE
    // SUPER-OPTIONS".
    std::vector<Mount> v1_mounts;
    std::vector<Mount> v2_mounts;
    for (std::string_view line : split(mountinfo, '\n')) {
        const auto fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4 ||
            dash - fields.begin() < 6) {
            continue;
        }
        const std::string_view type = dash[1];
        Mount mount{unescaped(fields[3]), unescaped(fields[4])};
        if (type == "cgroup2") {
            v2_mounts.push_back(std::move(mount));
        } else if (type == "cgroup" && contains(split(trimmed(dash[3]), ','), "cpu")) {
            v1_mounts.push_back(std::move(mount));
        }
    }

    // Where both hierarchies are mounted (the hybrid layout), the cpu controller belongs to
    // one of them and the other has no quota files; were both to limit, the smaller wins.
    std::optional<unsigned> limit;
    if (v2_path) {
        limit = limit_along(*v2_path, v2_mounts,
                            [&](const std::string& dir) { return v2_limit(dir, read); });
    }
    if (v1_path) {
        limit = smaller(limit, limit_along(*v1_path, v1_mounts, [&](const std::string& dir) {
                            return v1_limit(dir, read);
                        }));
    }
    return limit;
}

unsigned cpus_from_rate(unsigned rate, unsigned machine_cpus) {
    const std::uint64_t share = std::uint64_t{rate} * machine_cpus;
    const std::uint64_t cpus = share / 10000 + (share % 10000 != 0 ? 1 : 0);
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(cpus, 1, std::numeric_limits<unsigned>::max()));
}

unsigned usable_within(unsigned affinity_cpus, std::optional<unsigned> limit) {
    const unsigned cpus = std::max(1u, affinity_cpus);
    return limit ? std::min(cpus, std::max(1u, *limit)) : cpus;
}

} // namespace cpu_budget
