#pragma once

#include "platform/native_string.h"

#include "convert/pipeline/split.h"

namespace tolvak {

// The "-r" conversion: reads the motion file at `path` and writes its text
// dump to `path` followed by ".tmp". Prints its own messages; returns false
// when it printed a failure message.
bool readMotion(const NativeString& path, const FrameSplit& split = {});

}  // namespace tolvak
