// What the support library needs from the system beyond std::filesystem,
// one implementation per platform (system_posix.cpp, system_win32.cpp),
// besides the public calls declared with their kind (currentProcessId,
// anyLength, namesIn, removeTree).
#pragma once

#include <filesystem>

namespace tolvak::test::system_calls {

// Sends standard output to `file` (created or emptied). Returns a
// descriptor of the earlier standard output, or -1 when nothing changed.
int redirectStandardOutput(const std::filesystem::path& file);

// Puts back the standard output that redirectStandardOutput returned.
void restoreStandardOutput(int saved);

}  // namespace tolvak::test::system_calls
