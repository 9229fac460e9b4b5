// "-r": frame sections formatted on several threads and written in order.
//
// The frame sections are taken as a sequence of units: a frame's empty line
// and frame value line form one unit, each pose line another, so a file with
// N objects has N + 1 units per frame. A unit's bytes in the motion file (the
// 4-byte frame value, or an 80-byte ObjectPose) follow the previous unit's
// without a gap, so a run of units is one contiguous read.
//
// Runs of units (chunks) are read with positioned reads and formatted by
// worker threads into a ring of text buffers, which go out strictly in
// order (ordered_work.h). Memory stays fixed whatever the file size: the
// ring, and one input buffer per worker.
//
// This only covers frames that lie wholly inside the file, where every value
// is simply the 4 bytes at its position. What a short file does to the value
// holder and the reader state is left to the sequential reader, which takes
// over where this stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/files/files.h"
#include "convert/files/output_buffer.h"
#include "convert/pipeline/threaded_prefix.h"

namespace tolvak {

struct ThreadedFrames {
  std::int32_t objectCount;    // N, zero or more
  std::int64_t frameCount;     // frames 0 .. frameCount - 1, all inside the file
  unsigned workers;            // formatting threads, 1 or more
  std::int64_t unitsPerChunk;  // 1 or more
};

// The chunk size used unless a test forces one: 2048 units (about 320 KB
// of text for typical values, so the file sees large writes), fewer for
// many workers, so that the ring holds at most 8 MiB even when every value
// has the widest text.
std::int64_t defaultUnitsPerChunk(unsigned workers);

// Writes the frame sections of the given frames, and returns what was taken:
// all units, or fewer when a write failed, or when a chunk's bytes could not
// all be read (a read error, or a file that shrank since it was opened), or
// when memory or threads ran short (with fewer workers than asked for, the
// units are all written still; with none, nothing is), in which case the
// caller goes on from there with its sequential reader.
ThreadedPrefix writeFramesOnThreads(InputFile& motion, const ThreadedFrames& frames,
                                    OutputSink out);

}  // namespace tolvak
