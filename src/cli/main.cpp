// Process entry point: forms the argument vector and runs the front end.

#include <new>
#include <vector>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  tolvak::platform::prepareStandardOutput();
  tolvak::platform::prepareFileWriting();

  // The argument vector takes memory too: running out while it is formed
  // ends the run as running out in a conversion does.
  try {
    // Where the system hands over the raw command line (Windows), the tool
    // splits it by its own rules, so that the arguments are the same
    // whichever C runtime the build uses, and stay in the system's own wide
    // form.
    std::vector<tolvak::NativeString> arguments;
    if (!tolvak::platform::argumentsFromVector(argc, argv, arguments)) {
      tolvak::NativeString line;
      tolvak::platform::rawCommandLine(line);
      arguments = tolvak::splitCommandLine(line);
      arguments.insert(arguments.begin(), tolvak::platform::executablePath());
    }
    return tolvak::runTolvak(arguments);
  } catch (const std::bad_alloc&) {
    return tolvak::reportOutOfMemory();
  }
}
