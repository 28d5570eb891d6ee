/*
 * Breaks a time into local calendar fields without a shared static buffer.
 */
#include "platform/local_time.hpp"

std::tm local_time(std::time_t t) {
    std::tm out{};
    localtime_s(&out, &t);
    return out;
}
