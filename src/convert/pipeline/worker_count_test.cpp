/*
 * Checks workerCount without depending on the machine: a large job only has to land between 1 and
 * 8, while forced counts, even 16, come back unchanged.
 */
#include "convert/pipeline/worker_count.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tolvak {
namespace {

TEST(WorkerCount, OneThreadForSmallWorkAtMostEightForLarge) {
  EXPECT_EQ(workerCount(0), 1u);
  // One byte below the 4 MiB limit still gets one thread.
  EXPECT_EQ(workerCount(kSmallWork - 1), 1u);
  const unsigned large = workerCount(std::uint64_t{1} << 40);
  EXPECT_GE(large, 1u);
  EXPECT_LE(large, 8u);
}

TEST(WorkerCount, AForcedCountHoldsWhateverTheSize) {
  EXPECT_EQ(workerCount(0, 3), 3u);
  EXPECT_EQ(workerCount(std::uint64_t{1} << 40, 1), 1u);
  EXPECT_EQ(workerCount(std::uint64_t{1} << 40, 16), 16u);
}

}  // namespace
}  // namespace tolvak
