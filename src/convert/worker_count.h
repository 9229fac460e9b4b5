// How many threads a conversion uses for a piece of work, and how it is cut.
#pragma once

#include <cstdint>

namespace tolvak {

// Work below this many bytes is done on one thread: starting threads costs
// more than it saves there.
inline constexpr std::uint64_t kSmallWork = std::uint64_t{4} << 20;

// The machine's hardware thread count, at most 8; 1 for small work or when
// the count is unknown.
unsigned workerCount(std::uint64_t workBytes);

// How the frame sections are shared out over threads: `workers` formatting
// threads (0: as many as the machine and the size of the work call for, 1:
// the calling thread alone), each taking runs of `unitsPerChunk` lines at a
// time (a frame value line with the empty line before it counts as one;
// 0: the size that suits the number of workers). The output is the same
// whatever the split; tests force small values.
struct FrameSplit {
  unsigned workers = 0;
  std::int64_t unitsPerChunk = 0;
};

}  // namespace tolvak
