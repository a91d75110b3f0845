// Text for a console window. Windows shows a console's bytes in its own code page, so that UTF-8
// letters outside it come out garbled; POSIX terminals take UTF-8 as it is. Never fails: what
// cannot be written to the console is left to the caller.
#pragma once

#include <cstdio>
#include <string_view>

namespace krolib {

// Writes UTF-8 `text` to the console when `stream` (stdout or stderr) is one: on Windows through
// WriteConsoleW, so that every letter shows. False, and nothing written, when the stream is
// redirected (a file, a pipe) and on POSIX: the caller writes the bytes itself.
bool write_console(std::FILE* stream, std::string_view text);

}  // namespace krolib
