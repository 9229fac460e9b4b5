// The frame sections of a dump: for every frame an empty line, the frame
// value line and one pose line per object, read from the motion file with
// the short-file rules of MotionReader (a value the file does not hold in
// full repeats what the value holder last received).
//
// Frames that lie wholly inside the file are plain reads; when the work is
// large enough they are formatted on several threads (threaded_frames.h).
// Frames from the first one the file cuts onward, and everything after a
// chunk the threads could not read in full, go through the reader one value
// at a time. The output is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/files/files.h"
#include "convert/files/motion_reader.h"
#include "convert/to_text/section_text.h"
#include "convert/files/output_buffer.h"
#include "convert/to_text/threaded_frames.h"
#include "convert/pipeline/split.h"
#include "convert/pipeline/worker_count.h"
#include "format/motion_file.h"

namespace tolvak {

namespace frame_sections {

// Pose lines of objects firstObject .. N - 1 of frame f, each value read
// into the holder at its own position.
template <class File>
void writePoseLines(OutputBuffer<File>& out, MotionReader& reader, std::int32_t objectCount,
                    std::int64_t frame, std::int32_t firstObject, std::uint32_t& holder) {
  for (std::int32_t j = firstObject; j < objectCount; ++j) {
    const std::int64_t values = poseValueOffset(objectCount, frame, j, 0);
    char* p = out.reserve(kMaxPoseLine);
    for (int k = 0; k < ObjectPose::kValueCount; ++k) {
      reader.seek(values + kValueSize * k);
      reader.readValue(holder);
      p = writePoseValue(holder, p);
    }
    out.advance(writeLineEnd(p));
  }
}

// One frame section: an empty line, the frame value, one pose line per
// object. The value holder is zeroed before the frame value only, so a value
// the file does not hold repeats the last one that received bytes.
template <class File>
void writeFrame(OutputBuffer<File>& out, MotionReader& reader, std::int32_t objectCount,
                std::int64_t frame) {
  std::uint32_t holder = 0;
  reader.seek(frameOffset(objectCount, frame));
  reader.readValue(holder);
  out.advance(writeFrameValueLines(holder, out.reserve(kMaxFrameValueLines)));
  writePoseLines(out, reader, objectCount, frame, 0, holder);
}

// Frames wholly inside the file, from frame 0, while the reader is still
// good: their values are plain reads, which threads can share out.
inline std::int64_t wholeFrames(const MotionReader& reader, const InputFile& motion,
                                std::int32_t objectCount, std::int32_t frameCount) {
  if (reader.failed() || objectCount < 0 || frameCount <= 0) return 0;
  const std::int64_t start = frameOffset(objectCount, 0);
  const auto size = static_cast<std::int64_t>(motion.size());
  if (size <= start) return 0;
  const std::int64_t inFile = (size - start) / frameBlockSize(objectCount);
  return inFile < frameCount ? inFile : frameCount;
}

}  // namespace frame_sections

// All frame sections. Frames wholly inside the file go through the threads
// when that pays; the rest, and everything after a chunk the threads could
// not read in full, through the sequential reader with its short-file rules.
template <class File>
void writeFrameSections(OutputBuffer<File>& out, MotionReader& reader, InputFile& motion,
                        std::int32_t objectCount, std::int32_t frameCount,
                        const FrameSplit& split) {
  using namespace frame_sections;
  const std::int32_t n = objectCount;
  std::int64_t next = 0;
  const std::int64_t whole = wholeFrames(reader, motion, objectCount, frameCount);
  const unsigned workers =
      workerCount(static_cast<std::uint64_t>(whole * frameBlockSize(n)), split.workers);
  if (whole > 0 && workers > 1 && out.flush()) {
    const std::int64_t units =
        split.unitsPerChunk != 0 ? split.unitsPerChunk : defaultUnitsPerChunk(workers);
    const ThreadedFrames frames{n, whole, workers, units};
    const ThreadedPrefix prefix = writeFramesOnThreads(motion, frames, sinkThrough(out));
    const std::int64_t perFrame = std::int64_t{n} + 1;
    next = prefix.taken / perFrame;
    const auto unitInFrame = static_cast<std::int32_t>(prefix.taken % perFrame);
    if (unitInFrame != 0 && !prefix.writeFailed) {
      // The threads stopped inside frame `next`, after its frame value line:
      // the holder takes the last value they took (the frame value, or the
      // last value of the object before), as it would hold it there in a
      // sequential run.
      std::uint32_t holder = 0;
      reader.seek(static_cast<std::int64_t>(prefix.resumeAt));
      reader.readValue(holder);
      writePoseLines(out, reader, n, next, unitInFrame - 1, holder);
      ++next;
    }
  }
  for (std::int64_t f = next; f < frameCount && !out.failed(); ++f) {
    writeFrame(out, reader, n, f);
  }
}

}  // namespace tolvak
