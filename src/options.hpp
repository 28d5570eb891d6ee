#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

// The command line: one text option, `port`, written -port or --port with its value after
// "=" or in the next argument.

struct PortOption {
    std::string port;
};
struct HelpRequested {};
// `message` is the first line written before the usage text, without its newline.
struct OptionError {
    std::string message;
};

using ParsedOptions = std::variant<PortOption, HelpRequested, OptionError>;

inline constexpr std::string_view default_port = "8888";

// Parses the arguments after the program name. Parsing stops at the first argument that
// does not begin with a dash, at a lone "-", or after "--"; the rest is ignored.
ParsedOptions parse_options(std::span<const std::string_view> args);

// The three-line usage text, naming the program as it was typed.
std::string usage_text(std::string_view program);

// Exit status after a bad command line.
inline constexpr int exit_usage = 2;
