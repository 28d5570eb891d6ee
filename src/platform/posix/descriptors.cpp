#include "descriptors.hpp"

#include <filesystem>
#include <sys/resource.h>

namespace {

// The entries of the folder that lists this process's descriptors, less the one that reading
// the folder opens; the three standard streams where no such folder can be read.
std::uint64_t open_descriptors() {
    for (const char* folder : {"/proc/self/fd", "/dev/fd"}) {
        std::error_code ec;
        std::uint64_t entries = 0;
        for (std::filesystem::directory_iterator entry(folder, ec), end; !ec && entry != end;
             entry.increment(ec)) {
            ++entries;
        }
        if (!ec && entries > 0) {
            return entries - 1;
        }
    }
    return 3;
}

} // namespace

DescriptorUse descriptor_use() {
    DescriptorUse use;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        use.limit = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    use.open = open_descriptors();
    return use;
}
