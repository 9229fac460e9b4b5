// Standard output, the only place the tool writes messages to.
//
// Every "\n" of a message leaves the process as CR LF, on every platform and
// whatever standard output is (console, file or pipe): callers compare the
// bytes, so they must not depend on where the tool runs.
#pragma once

#include <string_view>

#include "platform/native_string.h"

namespace tolvak {

// Writes one fixed message, "\n" translated to CR LF. Buffered; everything
// reaches the handle no later than the normal end of the process.
void printMessage(std::string_view text);

// Writes a message that names a file: `before`, the path, `after`, as
// printMessage does. On Windows a console is given the path in UTF-16, so
// that it shows any name as it is; a file or a pipe gets the ANSI code
// page's bytes (see console_win32.cpp).
void printPathMessage(std::string_view before, NativeView path, std::string_view after);

namespace platform {

// Puts standard output in binary mode where the C runtime has a text mode
// (Windows), so that the CR LF written by printMessage is not doubled.
void prepareStandardOutput();

}  // namespace platform
}  // namespace tolvak
