#pragma once

#include <cstddef>

namespace http {

// The most storage, in bytes, that each buffer of an object reused from request to request (a
// pooled conversation's, a request head's, a response body's) keeps for the next one: room for
// an ordinary request and its response, so that reuse allocates nothing, while a pool of idle
// conversations gives back what one unusual request made large.
inline constexpr std::size_t kept_storage_limit = 16 * 1024;

} // namespace http
