#include "platform/exec_path.hpp"

#include <system_error>

std::variant<std::filesystem::path, std::string> executable_path() {
    std::error_code ec;
    // The kernel's own record of the image, independent of argv[0] and the working directory.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "readlink /proc/self/exe: " + ec.message();
    }
    return path;
}
