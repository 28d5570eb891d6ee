#pragma once

#include <filesystem>
#include <string>
#include <variant>

// The full path of the running executable as the operating system reports it,
// or the system's text for why it cannot.
std::variant<std::filesystem::path, std::string> executable_path();
