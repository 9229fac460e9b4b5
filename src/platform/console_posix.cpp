#include "platform/console.h"

#include <string>

namespace tolvak::platform {

// POSIX has no text mode: standard output already passes bytes unchanged.
void prepareStandardOutput() {}

}  // namespace tolvak::platform

namespace tolvak {

// A POSIX path is bytes, and goes out as such.
void printPathMessage(std::string_view before, NativeView path, std::string_view after) {
  printMessage(std::string(before) + std::string(path) + std::string(after));
}

}  // namespace tolvak
