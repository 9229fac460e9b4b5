// How a conversion shares its frame sections out over threads. 0 in a
// field leaves the choice to the machine and the size of the work; the
// output is the same whatever the split, and tests force small values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvak {

// "-r": `workers` formatting threads (1: the calling thread alone), each
// taking chunks of `unitsPerChunk` lines at a time (a frame value line with
// the empty line before it counts as one).
struct FrameSplit {
  unsigned workers = 0;
  std::int64_t unitsPerChunk = 0;
};

// "-w": `workers` parsing threads (1: the calling thread alone), each taking
// chunks of whole lines of at most `chunkBytes` bytes of text.
struct DumpSplit {
  unsigned workers = 0;
  std::size_t chunkBytes = 0;
};

}  // namespace tolvak
