#include "platform/process.hpp"

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

void prepare_process() {
    // Writing to a connection the peer has closed raises SIGPIPE; the error code is enough.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#ifdef __GLIBC__
    // The C library maps blocks of 128 KiB and more of their own, but once such a block is
    // freed it raises that threshold to the block's size, so that the next megabyte-long
    // request head is read into a thread's heap and stays there when it is freed, in every
    // thread that read one. Held at 128 KiB, a large head buffer goes back to the system when
    // it is let go: 48 one-megabyte heads on 15 threads left 31 MB more resident without this,
    // 2 MB with it, which further bursts did not add to.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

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
