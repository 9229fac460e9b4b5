// How many threads a conversion uses for a piece of work.
#pragma once

#include <cstdint>

namespace tolvak {

// Work below this many bytes is done on one thread: starting threads costs
// more than it saves there.
inline constexpr std::uint64_t kSmallWork = std::uint64_t{4} << 20;

// The threads for `workBytes` of work: `forced` when it is not 0 (tests
// force a split), else the machine's hardware thread count, at most 8, and
// 1 for small work or when the count is unknown.
unsigned workerCount(std::uint64_t workBytes, unsigned forced = 0);

}  // namespace tolvak
