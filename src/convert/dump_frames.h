// The frame sections of a text dump, parsed on several threads.
//
// Every line of a frame section has a fixed role, given by its place: with
// N objects, line i of the sections (from 0) is the empty line of a frame
// when i % (N + 2) is 0, the frame value line when it is 1, and otherwise
// the pose line of object i % (N + 2) - 2. So a run of whole lines can be
// parsed anywhere once its first line's place is known: the reading thread
// cuts the dump into runs at line feeds, counting them, and hands each run
// to a worker, which turns it into the motion file's bytes.
//
// What a line does not parse keeps the value the same slot had before, and
// that value may come from an earlier run; a worker marks where its run
// needs one, and the writer fills it in from the runs before, in order.
//
// Only whole lines that end in a line feed are taken here, up to the first
// 0x1A byte; the sequential reader goes on from where this stops (the end
// of the input, a line longer than a run, a read error), with the state
// this leaves, so the result is byte for byte what reading every line in
// order gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/files.h"
#include "format/dump_rules.h"
#include "format/motion_file.h"

namespace tolvak {

// How a conversion shares the frame sections out over threads: 0 for the
// machine's choice, or given values; the output is the same whatever the
// split, and tests force small values.
struct DumpSplit {
  unsigned workers = 0;      // 1: the calling thread alone
  std::size_t runBytes = 0;  // most text in one run
};

struct FrameSections {
  std::int32_t objectCount = 0;      // N, 0 or more
  std::int64_t lineCount = 0;        // lines of all frame sections: F * (N + 2)
  const unsigned char* names = nullptr;  // the N names, 32 bytes each
  unsigned workers = 2;              // parsing threads, 2 or more
  std::size_t runBytes = 512 * 1024;  // most text in one run: fewer hand-overs between threads
};

// The state handed from the threads to the sequential reader.
struct SectionProgress {
  std::int64_t lines = 0;        // frame-section lines taken
  std::uint64_t offset = 0;      // in: where the first section line starts; out: the next line
  float frameSlot = 0;           // the frame value slot, in and out
  float poseSlots[ObjectPose::kValueCount] = {};
  DumpLineScan last;             // the rules' results of the last line taken, if any
  bool readFailed = false;
  bool writeFailed = false;
};

// Receives the motion file's bytes in order, from the worker threads, one
// call at a time; false when they could not be written.
using WriteBytes = bool (*)(void* context, const char* bytes, std::size_t size);

// Takes as many whole frame-section lines as it can, from progress.offset
// on, and writes their bytes. Memory: (workers + 2) runs of text and their
// bytes, a few MB at most.
void parseFrameSections(InputFile& source, const FrameSections& sections,
                        SectionProgress& progress, WriteBytes write, void* context);

}  // namespace tolvak
