#pragma once

#include <string>
#include <vector>

// The program's name and arguments as UTF-8. POSIX passes on the bytes as given; Windows
// hands main() the ANSI code page's rendering, which loses letters outside it, so there they
// come from the wide command line instead.
std::vector<std::string> command_line_arguments(int argc, char** argv);
