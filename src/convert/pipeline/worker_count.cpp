/*
 * Returns a thread count, checking in order: a nonzero forced count, never capped; then the
 * small-work limit; then the machine's count, capped at 8.
 */
#include "convert/pipeline/worker_count.h"

#include <thread>

namespace tolvak {

unsigned workerCount(std::uint64_t workBytes, unsigned forced) {
  constexpr unsigned kMaxWorkers = 8;
  if (forced != 0) return forced;
  if (workBytes < kSmallWork) return 1;
  const unsigned hardware = std::thread::hardware_concurrency();
  // std::thread::hardware_concurrency() gives 0 when the count cannot be told.
  if (hardware == 0) return 1;
  return hardware < kMaxWorkers ? hardware : kMaxWorkers;
}

}  // namespace tolvak
