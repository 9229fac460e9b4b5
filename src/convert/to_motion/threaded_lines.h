// "-w": the lines of a dump's frame sections, parsed on several threads.
//
// A line's role follows from its place (records.h), so a chunk of whole
// lines can be parsed anywhere once its first line's place is known: the
// reading thread cuts the dump into chunks at line feeds, counting them, and
// the workers turn each chunk into the motion file's bytes, which go out in
// order (ordered_work.h). A chunk's records whose slots no line of the chunk
// has set yet take their values from the chunks before it as it goes out.
//
// Only whole lines that end in a line feed are taken here, up to the first
// 0x1A byte; the sequential reader goes on from where this stops (the end
// of the input, a line longer than a chunk, a read error), with the slots
// this leaves, so the result is byte for byte what reading every line in
// order gives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/files/files.h"
#include "convert/files/output_buffer.h"
#include "convert/pipeline/threaded_prefix.h"
#include "convert/to_motion/name_copies.h"
#include "convert/to_motion/records.h"

namespace tolvak {

struct ThreadedLines {
  std::int32_t objectCount = 0;      // N, 0 or more
  std::int64_t lineCount = 0;        // lines of all frame sections: F * (N + 2)
  const NameTable* names = nullptr;  // the N names, the name table already written
  unsigned workers = 2;              // parsing threads, 1 or more
  std::size_t chunkBytes = 512 * 1024;  // most text in one chunk: fewer hand-overs between threads
};

// Takes as many whole frame-section lines as it can, from line
// prefix.taken at offset prefix.resumeAt on, and writes their records; the
// slots come in as the lines before left them and go out as the lines
// taken leave them. Memory: (workers + 2) chunks of text and their bytes, a
// few MB at most, or fewer workers when that cannot be had.
void parseLinesOnThreads(InputFile& source, const ThreadedLines& lines, ThreadedPrefix& prefix,
                         Slots& slots, OutputSink out);

}  // namespace tolvak
