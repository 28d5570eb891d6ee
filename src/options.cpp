/*
 * Walks the arguments from left to right, starting from the default port, and returns at the first
 * help request or error, so whatever follows goes unexamined. The port stays text; nothing here
 * checks that it is a number. The usage text is built from the same name and default as the parser
 * uses, so the two agree.
 */
#include "options.hpp"

#include <optional>

namespace {

constexpr std::string_view port_name = "port";
constexpr std::string_view port_help = "Port to run the web server on";

bool is_help_name(std::string_view name) {
    return name == "h" || name == "help";
}

// A double-quoted literal with the escapes a reader can paste back into a shell or source.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    constexpr char hex[] = "0123456789abcdef";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8, compare above 0x20 and are copied
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                // High digit first: 0x1b gives hex[1] and hex[11], written "\x1b".
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

} // namespace

ParsedOptions parse_options(std::span<const std::string_view> args) {
    std::string port{default_port};
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            break; // a non-option or a lone "-"
        }
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                break; // "--" ends the options and is consumed
            }
        }
        std::string_view name = arg.substr(dashes);
        // Refuses a third dash or a missing name, as in "---port" or "-=80".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return OptionError{"bad flag syntax: " + std::string(arg)};
        }
        std::optional<std::string_view> value;
        // Splits at the first "=", so "-port=a=b" has the value "a=b", and "-port=" has an empty
        // value that still counts as given.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (is_help_name(name)) {
            return HelpRequested{};
        }
        if (name != port_name) {
            return OptionError{"flag provided but not defined: -" + std::string(name)};
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return OptionError{"flag needs an argument: -" + std::string(name)};
            }
            // The next argument is taken whatever it looks like: "-port -h" sets the port to "-h".
            // Advancing i keeps it from being parsed as an option too.
            value = args[++i];
        }
        // A repeated option overwrites the earlier value, so the last one wins.
        port = std::string(*value);
    }
    return PortOption{std::move(port)};
}

std::string usage_text(std::string_view program) {
    std::string text = "Usage of ";
    text += program;
    text += ":\n  -";
    text += port_name;
    text += " string\n    \t";
    text += port_help;
    text += " (default ";
    text += quoted(default_port);
    text += ")\n";
    return text;
}
