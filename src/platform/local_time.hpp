#pragma once

#include <ctime>

// The broken-down local time of `t`, thread-safe.
std::tm local_time(std::time_t t);
