#include "platform/console.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace tolvak::platform {

// In text mode the C runtime would turn our CR LF into CR CR LF.
void prepareStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace tolvak::platform
