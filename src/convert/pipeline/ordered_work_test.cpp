#include "convert/pipeline/ordered_work.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tolvak {
namespace {

// Pieces are the numbers 0 .. count - 1; producing squares them after a
// delay that grows with the worker's number, so that workers finish out of
// order; emitting appends to a list, and fails at `failAt`.
class Squares final : public OrderedSteps {
 public:
  explicit Squares(std::int64_t count, std::int64_t failAt = -1) : count_(count), failAt_(failAt) {}

  void makeRoom(unsigned workers, std::size_t slots) override {
    ++roomAsked_;
    if (workers > mostWorkersWithRoom_) throw std::bad_alloc();
    workersWithRoom_ = workers;
    slots_.assign(slots, Slot{});
  }
  bool cut(std::size_t slot) noexcept override {
    if (next_ == count_) return false;
    slots_[slot].piece = next_++;
    return true;
  }
  void produce(std::size_t slot, unsigned worker) noexcept override {
    EXPECT_LT(worker, workersWithRoom_);
    for (unsigned i = 0; i < 10 * worker; ++i) std::this_thread::yield();
    slots_[slot].square = slots_[slot].piece * slots_[slot].piece;
    produced_.fetch_add(1);
  }
  bool emit(std::size_t slot) noexcept override {
    if (slots_[slot].piece == failAt_) return false;
    emitted_.push_back(slots_[slot].square);
    return true;
  }

  unsigned mostWorkersWithRoom_ = 1000;
  unsigned workersWithRoom_ = 0;
  int roomAsked_ = 0;
  std::vector<std::int64_t> emitted_;
  std::atomic<std::int64_t> produced_{0};
  std::int64_t next_ = 0;

 private:
  struct Slot {
    std::int64_t piece = 0;
    std::int64_t square = 0;
  };
  const std::int64_t count_;
  const std::int64_t failAt_;
  std::vector<Slot> slots_;
};

std::vector<std::int64_t> squaresUpTo(std::int64_t count) {
  std::vector<std::int64_t> squares;
  for (std::int64_t i = 0; i < count; ++i) squares.push_back(i * i);
  return squares;
}

TEST(OrderedWork, EmitsEveryPieceInOrder) {
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    for (std::int64_t count : {0, 1, 5, 1000}) {
      Squares steps(count);
      EXPECT_EQ(runOrderedWork(steps, workers), workers);
      EXPECT_EQ(steps.emitted_, squaresUpTo(count)) << workers << " workers, " << count << " pieces";
    }
  }
}

// Nothing after the failed piece goes out, and the cutting stops soon after:
// at most a ring of pieces beyond it is cut.
TEST(OrderedWork, AFailedEmitStopsTheWork) {
  for (unsigned workers : {1u, 2u, 4u}) {
    for (std::int64_t failAt : {0, 1, 17, 499}) {
      Squares steps(100000, failAt);
      runOrderedWork(steps, workers);
      EXPECT_EQ(steps.emitted_, squaresUpTo(failAt));
      EXPECT_LE(steps.next_, failAt + 1 + static_cast<std::int64_t>(orderedRingSize(workers)));
      EXPECT_LE(steps.produced_.load(), steps.next_);
    }
  }
}

// Without memory for the ring of as many workers as asked, fewer are used;
// without any, none, and nothing is cut, so the caller does the work.
TEST(OrderedWork, FewerWorkersWhenMemoryIsShort) {
  Squares fewer(300);
  fewer.mostWorkersWithRoom_ = 3;
  EXPECT_EQ(runOrderedWork(fewer, 8), 2u);
  EXPECT_EQ(fewer.workersWithRoom_, 2u);
  EXPECT_EQ(fewer.emitted_, squaresUpTo(300));

  Squares none(300);
  none.mostWorkersWithRoom_ = 0;
  EXPECT_EQ(runOrderedWork(none, 4), 0u);
  EXPECT_EQ(none.roomAsked_, 3);  // 4, 2 and 1 workers
  EXPECT_EQ(none.next_, 0);
  EXPECT_TRUE(none.emitted_.empty());
}

// A thread start that fails with what std::thread may throw (no thread, or
// no memory for one) once `startsLeft` threads have started.
int startsLeft = 0;
int failKind = 0;
std::thread failingStart(std::function<void()> body) {
  if (startsLeft-- <= 0) {
    if (failKind == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    throw std::bad_alloc();
  }
  return std::thread(std::move(body));
}

TEST(OrderedWork, GoesOnWithTheThreadsThatStarted) {
  for (int kind : {0, 1}) {
    for (int started : {0, 1, 2}) {
      failKind = kind;
      startsLeft = started;
      Squares steps(500);
      EXPECT_EQ(runOrderedWork(steps, 4, failingStart), static_cast<unsigned>(started));
      if (started == 0) {
        EXPECT_EQ(steps.next_, 0) << "nothing is cut without a worker";
        EXPECT_TRUE(steps.emitted_.empty());
      } else {
        EXPECT_EQ(steps.emitted_, squaresUpTo(500)) << started << " threads started";
      }
    }
  }
}

}  // namespace
}  // namespace tolvak
