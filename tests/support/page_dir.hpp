#pragma once

// A page in a folder of its own under the system's temporary directory, with a fixed
// modification time, removed with the object.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace support {

// Sun, 06 Nov 1994 08:49:37 GMT, so that conditional requests can name it exactly.
inline constexpr std::int64_t page_mtime = 784111777;

class PageDir {
public:
    PageDir(std::string_view name, std::string_view page) {
        dir_ = std::filesystem::temp_directory_path() /
               (std::string(name) + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(index(), std::ios::binary).write(page.data(), page.size());
        std::filesystem::last_write_time(
            index(), std::chrono::file_clock::from_sys(
                         std::chrono::sys_seconds(std::chrono::seconds(page_mtime))));
    }
    PageDir(const PageDir&) = delete;
    PageDir& operator=(const PageDir&) = delete;
    ~PageDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path index() const { return dir_ / "index.html"; }

private:
    std::filesystem::path dir_;
};

} // namespace support
