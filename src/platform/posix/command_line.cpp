/*
 * Copies the arguments into owned strings; an argc of zero or below gives none.
 */
#include "platform/command_line.hpp"

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}
