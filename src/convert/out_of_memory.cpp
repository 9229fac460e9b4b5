/*
 * Prints the fixed out-of-memory message through printMessage; the leading newline ends any partly
 * printed line.
 */
#include "convert/out_of_memory.h"

#include <string_view>

#include "platform/console.h"

namespace tolvak {

void printOutOfMemory() {
  constexpr std::string_view kNoMemory = "\nERROR: Not enough memory\n";
  printMessage(kNoMemory);
}

}  // namespace tolvak
