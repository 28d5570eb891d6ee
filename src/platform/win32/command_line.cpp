#include "platform/command_line.hpp"

#include "text.hpp"

#include <windows.h>

#include <shellapi.h>

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        // Out of memory this early; the narrow arguments still hold every ASCII option.
        return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
    }
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        args.push_back(win32::to_utf8(wide[i]));
    }
    LocalFree(wide);
    return args;
}
