#pragma once

// The page server's own request handler, the one piece of its policy that tests and fuzzers
// drive without starting the program.

#include "http/message.hpp"

#include <filesystem>

// The one request handler: the page for exactly "/", a plain-text 404 for any other path.
class RootPageHandler {
public:
    explicit RootPageHandler(std::filesystem::path indexPath);

    void operator()(http::ResponseWriter& w, const http::Request& r) const;

private:
    std::filesystem::path indexPath_;
};
