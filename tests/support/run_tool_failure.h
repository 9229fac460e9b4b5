// How running the tool fails when the system will not do its part (a pipe,
// a process, a wait): shared by run_tool.cpp and its platform files.
#pragma once

#include <string>

namespace tolvak::test {

// Throws std::runtime_error("run_tool: <what>").
[[noreturn]] void runToolFailure(const std::string& what);

}  // namespace tolvak::test
