#include "platform/console.h"

namespace tolvak::platform {

// POSIX has no text mode: standard output already passes bytes unchanged.
void prepareStandardOutput() {}

}  // namespace tolvak::platform
