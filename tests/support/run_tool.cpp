// Running the tool, what both platforms share: the executable's path, the
// dump of a motion file, and the quoting of one argument (the platform
// parts: run_tool_posix.cpp, run_tool_win32.cpp).
#include "run_tool.h"

#include <stdexcept>

#include "run_tool_failure.h"
#include "temp_dir.h"

#ifndef TOLVAK_EXECUTABLE
#error "TOLVAK_EXECUTABLE must name the tolvak executable under test"
#endif

namespace tolvak::test {

void runToolFailure(const std::string& what) { throw std::runtime_error("run_tool: " + what); }

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string escapeQuotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string toolExecutable() { return TOLVAK_EXECUTABLE; }

std::string dumpOf(const std::string& motion) {
  TempDir dir;
  writeFile(dir.path() / "m.jqm", motion);
  const ToolResult r = runTool({"-r", "m.jqm"}, dir.path());
  if (r.exitStatus != 0 || !r.output.empty()) {
    runToolFailure("\"-r\" did not convert silently: exit status " + std::to_string(r.exitStatus) +
                   ", output \"" + r.output + "\"");
  }
  return readFile(dir.path() / "m.jqm.tmp");
}

std::string quoteArgument(const std::string& argument) {
  if (argument.empty()) return "\"\"";
  const std::size_t lastBlank = [&] {
    for (std::size_t i = argument.size(); i-- > 0;) {
      if (isBlank(argument[i])) return i;
    }
    return std::string::npos;
  }();
  if (lastBlank == std::string::npos) return escapeQuotes(argument);
  // The run opens before the first byte and closes right after the last
  // blank, so no backslash of the argument ever stands before one of the
  // run's own quotes (it would turn that quote into a literal one).
  std::string quoted = "\"";
  quoted += escapeQuotes(argument.substr(0, lastBlank + 1));
  quoted += '"';
  quoted += escapeQuotes(argument.substr(lastBlank + 1));
  return quoted;
}

}  // namespace tolvak::test
