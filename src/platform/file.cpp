/*
 * Move assignment closes the handle held before taking the other's; the self-check keeps a file
 * assigned to itself open.
 */
#include "platform/file.hpp"

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}
