#pragma once

#include <string_view>

// The program's console streams. Texts are UTF-8; an interactive console shows them as the
// same characters whatever its code page, a redirected stream receives the bytes unchanged.
// Each call is one unbuffered write of the whole text.

void write_stdout(std::string_view utf8);
void write_stderr(std::string_view utf8);
