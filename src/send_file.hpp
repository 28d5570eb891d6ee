#pragma once

#include "file.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>

// Zero-copy transmission of file bytes to a connected socket, where the system has it.

// Whether send_file_some does anything on this system.
bool zero_copy_send_available();

// Sends up to `count` bytes of `file` from `offset` without copying them through the process.
// Returns the bytes sent; 0 with no error means the file ended early. A full socket buffer
// yields boost::asio::error::would_block.
std::size_t send_file_some(boost::asio::ip::tcp::socket& socket, const File& file,
                           std::uint64_t offset, std::size_t count, boost::system::error_code& ec);

// Sends `data` with a hint that more follows at once, so headers and body share packets.
std::size_t send_more(boost::asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                      boost::system::error_code& ec);
