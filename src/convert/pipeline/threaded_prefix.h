// What worker threads took from the front of a conversion's input, handed
// to the sequential reader that does the rest.
//
// The threads take whole units of work from the first on (-r: a frame value
// or one object's pose; -w: one line of the frame sections) and stop where
// they cannot go on: the end of what they may take, a read that falls
// short, a write that fails, or memory or threads running short. The
// sequential reader then reads the last unit's input again, so that what it
// carries from one unit to the next (-r: the value holder; -w: the numbers
// of the line read last) is what a wholly sequential run would have there,
// and goes on after it.
#pragma once

#include <cstdint>

namespace tolvak {

struct ThreadedPrefix {
  // Units taken and written, from the first.
  std::int64_t taken = 0;
  // Input offset where the sequential reader goes on, when units were
  // taken: where the input of the last one read again starts (-r: its last
  // 4-byte value; -w: its line). -w also sets it, before the threads run,
  // to where the first line starts, and finds it there when none was taken.
  std::uint64_t resumeAt = 0;
  // The output of a unit could not be written (or, -w, a name copy it
  // needed could not be read back).
  bool writeFailed = false;
};

}  // namespace tolvak
