// Running out of memory ends a run with one message, wherever it happens:
// in either conversion, or while the front end forms the argument vector.
// The standard library's allocation failure is the only exception the tool
// meets; it is caught here, where a conversion starts, and in main.
#pragma once

#include <new>

namespace tolvak {

// Prints the message for a run that ran out of memory.
void printOutOfMemory();

// Runs `conversion` (returning true when it succeeded). When it runs out of
// memory, `cleanUp` removes what it leaves that a caller could take for a
// result, the message is printed and the run has failed.
template <class Conversion, class CleanUp>
bool convertWithinMemory(Conversion&& conversion, CleanUp&& cleanUp) {
  try {
    return conversion();
  } catch (const std::bad_alloc&) {
    cleanUp();
    printOutOfMemory();
    return false;
  }
}

}  // namespace tolvak
