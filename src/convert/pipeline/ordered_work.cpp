#include "convert/pipeline/ordered_work.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tolvak {
namespace {

class OrderedPipeline {
 public:
  OrderedPipeline(OrderedSteps& steps, std::size_t ring) : steps_(steps), ready_(ring, false) {}

  // Cuts pieces as slots come free, until none is left or an emit failed,
  // then waits until every piece cut is emitted or dropped.
  void cutAll();
  // What each worker runs until stopped.
  void work(unsigned worker);
  // Wakes the workers to end; called once cutAll() has returned.
  void stop();

 private:
  std::size_t slotOf(std::int64_t piece) const {
    return static_cast<std::size_t>(piece % static_cast<std::int64_t>(ready_.size()));
  }
  // After a worker produced a piece: emits the pieces ready in order,
  // unless another worker is at it.
  void emitReady(std::unique_lock<std::mutex>& lock);

  OrderedSteps& steps_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a piece cut, produced or emitted, or the end
  std::vector<bool> ready_;          // by slot: produced, not yet emitted
  std::int64_t cut_ = 0;             // pieces cut
  std::int64_t taken_ = 0;           // pieces a worker has taken
  std::int64_t emitted_ = 0;         // pieces emitted, or dropped after a failed emit
  bool emitting_ = false;            // a worker is emitting
  bool failed_ = false;              // an emit failed
  bool stop_ = false;
};

void OrderedPipeline::cutAll() {
  const auto ring = static_cast<std::int64_t>(ready_.size());
  for (;;) {
    std::size_t slot;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return failed_ || cut_ - emitted_ < ring; });
      if (failed_) break;
      slot = slotOf(cut_);
    }
    // The slot's last piece is emitted: it is this thread's until cut.
    if (!steps_.cut(slot)) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++cut_;
    }
    changed_.notify_all();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return emitted_ == cut_ && !emitting_; });
}

void OrderedPipeline::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

void OrderedPipeline::work(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || taken_ < cut_; });
    if (taken_ == cut_) return;  // stopped, nothing left
    const std::size_t slot = slotOf(taken_++);
    // After a failed emit the pieces still cut are dropped without being produced.
    const bool wanted = !failed_;
    lock.unlock();
    if (wanted) steps_.produce(slot, worker);
    lock.lock();
    ready_[slot] = true;
    emitReady(lock);
  }
}

void OrderedPipeline::emitReady(std::unique_lock<std::mutex>& lock) {
  if (emitting_) return;  // the emitting worker will find this piece too
  emitting_ = true;
  while (emitted_ < cut_ && ready_[slotOf(emitted_)]) {
    const std::size_t slot = slotOf(emitted_);
    const bool wanted = !failed_;
    lock.unlock();
    const bool emitted = wanted && steps_.emit(slot);
    lock.lock();
    if (wanted && !emitted) failed_ = true;
    ready_[slot] = false;
    ++emitted_;
    changed_.notify_all();
  }
  emitting_ = false;
  changed_.notify_all();
}

// Room for the ring and for `workers` workers, or for fewer when memory is
// short; 0 when not even one worker's room can be had.
unsigned makeRoom(OrderedSteps& steps, unsigned workers) {
  for (; workers > 0; workers /= 2) {
    try {
      steps.makeRoom(workers, orderedRingSize(workers));
      return workers;
    } catch (const std::bad_alloc&) {
      // fewer workers need fewer slots
    }
  }
  return 0;
}

}  // namespace

std::thread startThread(std::function<void()> body) { return std::thread(std::move(body)); }

unsigned runOrderedWork(OrderedSteps& steps, unsigned workers, ThreadStart start) {
  workers = makeRoom(steps, workers);
  if (workers == 0) return 0;
  // Room for every thread first: nothing may throw once one is running.
  std::unique_ptr<OrderedPipeline> pipeline;
  std::vector<std::thread> threads;
  try {
    pipeline = std::make_unique<OrderedPipeline>(steps, orderedRingSize(workers));
    threads.reserve(workers);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  for (unsigned w = 0; w < workers; ++w) {
    try {
      threads.push_back(start([&pipeline = *pipeline, w] { pipeline.work(w); }));
    } catch (...) {
      break;  // no thread, or no memory for one, to be had: go on with fewer
    }
  }
  if (!threads.empty()) pipeline->cutAll();
  pipeline->stop();
  for (std::thread& thread : threads) thread.join();
  return static_cast<unsigned>(threads.size());
}

}  // namespace tolvak
