// Work cut into pieces on the calling thread, produced on worker threads,
// and emitted strictly in the order it was cut.
//
// The pieces live in a ring of slots, piece i in slot i % ring size, with
// one slot per worker and two more, so that the workers go on producing
// while one piece is being emitted and the next one waits. The calling
// thread cuts a piece into a slot once the piece that used it before has
// been emitted. The worker that finds the next piece in order produced
// emits it, and every produced piece after it, with the lock released,
// while the others go on producing; so exactly one worker emits at a time,
// and no worker waits for another. The first emit that fails stops the
// work: nothing is cut or emitted after it.
//
// Memory stays fixed whatever the size of the work: the ring, and what each
// conversion keeps per worker. When the ring or a thread cannot be had, the
// work runs on fewer threads; when none can be had, nothing is cut, and the
// caller does the work on its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace tolvak {

// The steps a conversion supplies. Slots are numbered 0 .. ring size - 1.
//
// cut, produce and emit run on the worker threads and the calling thread
// while the others wait on the ring: an exception leaving one would end
// the process (a worker's) or leave the others waiting for a piece that
// never comes (the calling thread's). So they are noexcept, which the
// compiler holds every conversion's steps to, and they take all the memory
// they need in makeRoom, the one step that may throw.
class OrderedSteps {
 public:
  // Makes room for `slots` slots and `workers` workers' own memory,
  // replacing any room made before. May throw std::bad_alloc: the work
  // then asks again with fewer workers.
  virtual void makeRoom(unsigned workers, std::size_t slots) = 0;
  // Calling thread: puts the next piece into `slot`; false when there is
  // no piece left.
  virtual bool cut(std::size_t slot) noexcept = 0;
  // A worker (0 .. workers - 1, for memory of its own): produces the
  // output of the piece in `slot`. Pieces are produced in any order,
  // several at once.
  virtual void produce(std::size_t slot, unsigned worker) noexcept = 0;
  // One worker at a time, the pieces in the order they were cut: false
  // stops the work.
  virtual bool emit(std::size_t slot) noexcept = 0;

 protected:
  ~OrderedSteps() = default;
};

// Starts one thread that runs `body`; throws what std::thread throws. Tests
// give one that fails.
using ThreadStart = std::thread (*)(std::function<void()> body);
std::thread startThread(std::function<void()> body);

// Slots in the ring for a number of workers.
inline std::size_t orderedRingSize(unsigned workers) { return std::size_t{workers} + 2; }

// Runs the steps on up to `workers` threads (1 or more) until no piece is
// left or an emit fails, and returns once every piece cut has been emitted
// or dropped. Returns the number of workers that ran: 0 when no room or no
// thread could be had, and then no piece was cut.
unsigned runOrderedWork(OrderedSteps& steps, unsigned workers, ThreadStart start = startThread);

}  // namespace tolvak
