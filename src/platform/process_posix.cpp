#include "platform/process.h"

#include <csignal>

namespace tolvak::platform {

void prepareFileWriting() {
  ::signal(SIGXFSZ, SIG_IGN);
  // A message written to a pipe whose reader has gone must not end the
  // process: the exit status says how the run went, not how its output
  // fared.
  ::signal(SIGPIPE, SIG_IGN);
}

// POSIX systems pass the argument vector ready-made.
bool argumentsFromVector(int argc, char** argv, std::vector<NativeString>& arguments) {
  arguments.assign(argv, argv + argc);
  return true;
}

bool rawCommandLine(NativeString&) { return false; }

NativeString executablePath() { return "tolvak"; }

}  // namespace tolvak::platform
