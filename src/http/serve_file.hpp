#pragma once

#include "http/message.hpp"

#include <filesystem>

namespace http {

// Answers with the file at `path`: opens and inspects it, answers 404, 403 or 500 when it
// cannot, evaluates the request's preconditions (RFC 9110 section 13.2.2) and ranges
// (section 14), and leaves the file open in the response body. The modification time is the
// only validator, announced as earlier than the response's Date. A directory is answered with
// its index.html, or else a listing of its entries.
void serve_file(ResponseWriter& w, const Request& r, const std::filesystem::path& path);

} // namespace http
