#pragma once

#include "convert/pipeline/split.h"
#include "platform/native_string.h"

namespace tolvak {

// The "-w" conversion: reads the text dump at `path` followed by ".tmpw",
// replaces the motion file at `path` with what it describes, and then
// deletes the dump, if it is still the file that was read. A failed run
// keeps the dump. Prints its own messages; returns false when it printed a
// failure message.
bool writeMotion(const NativeString& path, const DumpSplit& split = {});

}  // namespace tolvak
