// What the process needs from the system before a conversion runs.
#pragma once

#include <vector>

#include "platform/native_string.h"

namespace tolvak::platform {

// Process-wide set-up for file writing: a write past a file-size limit, or
// to a pipe nobody reads any more (standard output), must fail with an
// error instead of killing the process (POSIX: ignore SIGXFSZ and SIGPIPE).
void prepareFileWriting();

// The argument vector as the C runtime formed it, where the system passes
// one ready-made (POSIX). False where the tool forms it itself from the raw
// command line (Windows), as the runtime's rules are not the tool's.
bool argumentsFromVector(int argc, char** argv, std::vector<NativeString>& arguments);

// The raw command line, where the system hands one over (Windows).
bool rawCommandLine(NativeString& line);

// The full path of the running executable, for entry 0 of an argument
// vector formed from the raw command line.
NativeString executablePath();

}  // namespace tolvak::platform
