#include "convert/to_text/frame_sections.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/to_text/read_motion.h"
#include "motion_bytes.h"
#include "temp_dir.h"

namespace tolvak {
namespace {

using test::MotionValues;
using test::randomMotion;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string dumpWith(const TempDir& dir, const std::string& bytes, const FrameSplit& split) {
  const std::filesystem::path motion = dir.path() / "m.jqm";
  writeFile(motion, bytes);
  EXPECT_TRUE(readMotion(motion.native(), split));
  return readFile(dir.path() / "m.jqm.tmp");
}

const FrameSplit kSplits[] = {{2, 1}, {2, 2}, {3, 3}, {3, 7}, {4, 64}, {2, 1024}};

// The threaded conversion gives the bytes of the sequential one, whatever
// the shape of the file and wherever it ends.
TEST(FrameSections, ThreadsGiveTheSequentialBytes) {
  struct Shape {
    std::int32_t objects;
    std::int32_t frames;       // as the header says
    std::int64_t framesInFile;
    int cut;                   // bytes taken off the end of the file
  };
  const Shape shapes[] = {
      {0, 0, 0, 0},      {0, 5, 5, 0},     {1, 1, 1, 0},     {2, 3, 3, 0},
      {3, 50, 50, 0},    {5, 300, 300, 0}, {60, 40, 40, 0},  {2, 3, 5, 0},    // longer than its counts
      {2, 3, 3, 1},      {2, 3, 3, 2},     {2, 3, 3, 40},    {2, 3, 3, 164},  // cut in the last frame
      {2, 20, 12, 0},    {2, 20, 12, 3},   {0, 9, 4, 2},                       // cut in the tail
      {3, 50, 0, 0},     {3, 50, 0, 90},   {4, 10, 10, 10 * 324 + 5},          // cut in the names
      {-1, 4, 0, 0},     {2, -3, 3, 0},    {-5, -5, 0, 0},                     // negative counts
  };
  TempDir dir;
  unsigned seed = 1;
  for (const Shape& shape : shapes) {
    std::string bytes = randomMotion(shape.objects, shape.frames, seed++, MotionValues::kAnyBits, shape.framesInFile);
    bytes.resize(bytes.size() - static_cast<std::size_t>(shape.cut));
    const std::string sequential = dumpWith(dir, bytes, {1, 0});
    for (const FrameSplit& split : kSplits) {
      ASSERT_EQ(dumpWith(dir, bytes, split), sequential)
          << "N=" << shape.objects << " F=" << shape.frames << " cut=" << shape.cut
          << " workers=" << split.workers << " units=" << split.unitsPerChunk;
    }
  }
}

// Every cut position of a small file, in the frames and before them.
TEST(FrameSections, ThreadsGiveTheSequentialBytesWhereverTheFileEnds) {
  const std::string whole = randomMotion(2, 4, 7, MotionValues::kAnyBits, 4);
  TempDir dir;
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    const std::string bytes = whole.substr(0, size);
    const std::string sequential = dumpWith(dir, bytes, {1, 0});
    for (const FrameSplit& split : {FrameSplit{2, 1}, FrameSplit{3, 2}}) {
      ASSERT_EQ(dumpWith(dir, bytes, split), sequential) << "size " << size;
    }
  }
}

// Collects what the frame sections write.
struct TextFile {
  std::string text;
  bool write(const void* data, std::size_t size) {
    text.append(static_cast<const char*>(data), size);
    return true;
  }
};

std::string frameSections(InputFile& motion, std::int32_t objects, std::int32_t frames,
                          const FrameSplit& split) {
  TextFile file;
  OutputBuffer<TextFile> out(file);
  MotionReader reader(motion);
  writeFrameSections(out, reader, motion, objects, frames, split);
  EXPECT_TRUE(out.flush());
  return file.text;
}

// A file that shrinks after it was opened: the threads meet the end where
// the file said it had data, and the sequential reader takes over from the
// first unit of that chunk, in mid-frame too, with the value holder as it
// would be there. The result is what a sequential run on the shorter file
// gives.
TEST(FrameSections, FileShrinkingUnderTheThreads) {
  const std::int32_t objects = 3;
  const std::int32_t frames = 6;
  const std::string whole = randomMotion(objects, frames, 11, MotionValues::kAnyBits, frames);
  const std::int64_t framesStart = 28 + 32 * objects;
  TempDir dir;
  const std::filesystem::path path = dir.path() / "shrinking.jqm";
  for (auto size = static_cast<std::size_t>(framesStart); size < whole.size(); size += 13) {
    for (const FrameSplit& split : {FrameSplit{2, 1}, FrameSplit{3, 3}, FrameSplit{2, 5}}) {
      writeFile(path, whole);
      // Another program shrinks it, holding it open for writing from before
      // the read, as such a program would (so no read lease is granted:
      // one that this process broke itself would wait for its own signal
      // handler, which qemu-user does not run while the breaking call waits).
      std::fstream writer(path, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(writer.is_open());
      InputFile opened;
      ASSERT_TRUE(opened.open(path.native()));
      std::filesystem::resize_file(path, size);
      const std::string threaded = frameSections(opened, objects, frames, split);

      InputFile shorter;
      ASSERT_TRUE(shorter.open(path.native()));
      ASSERT_EQ(threaded, frameSections(shorter, objects, frames, {1, 0}))
          << "size " << size << " workers " << split.workers << " units " << split.unitsPerChunk;
    }
  }
}

// A write that fails stops the threads and shows as a failed buffer.
struct FailingFile {
  std::size_t room;
  bool write(const void*, std::size_t size) {
    if (size > room) return false;
    room -= size;
    return true;
  }
};

TEST(FrameSections, WriteFailureStopsTheThreads) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "m.jqm";
  writeFile(path, randomMotion(4, 400, 3, MotionValues::kAnyBits, 400));
  for (std::size_t room : {std::size_t{0}, std::size_t{5000}, std::size_t{100000}}) {
    InputFile motion;
    ASSERT_TRUE(motion.open(path.native()));
    FailingFile file{room};
    OutputBuffer<FailingFile> out(file);
    MotionReader reader(motion);
    writeFrameSections(out, reader, motion, 4, 400, FrameSplit{3, 2});
    EXPECT_FALSE(out.flush()) << room;
  }
}

}  // namespace
}  // namespace tolvak
