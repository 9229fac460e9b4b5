#include "platform/console.h"


namespace tolvak::platform {

// POSIX has no text mode: standard output already passes bytes unchanged.
void prepareStandardOutput() {}

}  // namespace tolvak::platform

namespace tolvak {

// A POSIX path is bytes, and goes out as such, in pieces: a message needs
// no memory, so that it can be printed however little is left.
void printPathMessage(std::string_view before, NativeView path, std::string_view after) {
  printMessage(before);
  printMessage(path);
  printMessage(after);
}

}  // namespace tolvak
