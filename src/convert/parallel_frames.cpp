#include "convert/parallel_frames.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "convert/frame_lines.h"
#include "format/motion_file.h"

namespace tolvak {
namespace {

// Motion file offset of a unit's first byte. Unit u of a file with N objects
// is frame u / (N + 1); within it, remainder 0 is the frame value and
// remainder r the ObjectPose of object r - 1.
std::int64_t unitOffset(std::int32_t objectCount, std::int64_t unit) {
  const std::int64_t perFrame = std::int64_t{objectCount} + 1;
  const std::int64_t frame = unit / perFrame;
  const std::int64_t rest = unit % perFrame;
  const std::int64_t start = frameOffset(objectCount, frame);
  return rest == 0 ? start : start + FrameBlock::kPosesOffset + ObjectPose::kSize * (rest - 1);
}

// Buffers in the ring: one per worker and two more, so that workers can go
// on while the writer is busy with a chunk and the next one waits.
std::size_t ringSize(unsigned workers) { return std::size_t{workers} + 2; }

// One buffer of the ring. Chunk c goes to slot c % ring size.
struct Slot {
  std::unique_ptr<char[]> text;
  std::size_t size = 0;
  std::int64_t chunk = -1;
  bool ready = false;     // formatted, not yet written
  bool complete = false;  // all of the chunk's bytes were read
};

class Pipeline {
 public:
  Pipeline(InputFile& motion, const ParallelFrames& frames)
      : motion_(motion),
        frames_(frames),
        units_(frames.frameCount * (std::int64_t{frames.objectCount} + 1)),
        chunkCount_((units_ + frames.unitsPerChunk - 1) / frames.unitsPerChunk),
        slots_(ringSize(frames.workers)) {
    for (Slot& slot : slots_) {
      slot.text.reset(new char[static_cast<std::size_t>(frames.unitsPerChunk) * kMaxPoseLine]);
    }
  }

  std::int64_t run(WriteText write, void* context);

 private:
  std::int64_t chunkStart(std::int64_t chunk) const { return chunk * frames_.unitsPerChunk; }
  std::int64_t chunkEnd(std::int64_t chunk) const {
    const std::int64_t end = chunkStart(chunk) + frames_.unitsPerChunk;
    return end < units_ ? end : units_;
  }

  void work(unsigned char* input);
  bool format(std::int64_t chunk, unsigned char* input, Slot& slot);
  // After a worker formatted a chunk: writes the chunks ready in order,
  // unless another worker is at it.
  void writeReadyChunks(std::unique_lock<std::mutex>& lock);
  Slot& slotOf(std::int64_t chunk) {
    return slots_[static_cast<std::size_t>(chunk % static_cast<std::int64_t>(slots_.size()))];
  }

  InputFile& motion_;
  const ParallelFrames frames_;
  const std::int64_t units_;
  const std::int64_t chunkCount_;
  std::vector<Slot> slots_;

  WriteText write_ = nullptr;
  void* context_ = nullptr;

  std::mutex mutex_;
  std::condition_variable drained_;    // a slot was written out, or stop
  std::int64_t nextChunk_ = 0;         // next chunk a worker takes
  std::int64_t writtenChunks_ = 0;     // chunks written out, in order
  std::int64_t unitsWritten_ = 0;
  bool writing_ = false;               // a worker is writing
  bool stop_ = false;                  // a chunk failed, or the end
};

// Reads the chunk's bytes in one positioned read and formats its units.
// False when the file did not give all of them.
bool Pipeline::format(std::int64_t chunk, unsigned char* input, Slot& slot) {
  const std::int32_t n = frames_.objectCount;
  const std::int64_t first = chunkStart(chunk);
  const std::int64_t end = chunkEnd(chunk);
  const std::int64_t from = unitOffset(n, first);
  const auto length = static_cast<std::size_t>(unitOffset(n, end) - from);
  const std::int64_t got = motion_.readAt(static_cast<std::uint64_t>(from), input, length);
  slot.size = 0;
  if (got < 0 || static_cast<std::size_t>(got) != length) return false;

  const std::int64_t perFrame = std::int64_t{n} + 1;
  std::int64_t rest = first % perFrame;
  const unsigned char* in = input;
  char* out = slot.text.get();
  for (std::int64_t unit = first; unit < end; ++unit) {
    if (rest == 0) {
      out = writeFrameValueLines(decodeUint32(in), out);
      in += FrameBlock::kFrameValueSize;
    } else {
      const unsigned char* values = in + ObjectPose::kValuesOffset;
      for (int k = 0; k < ObjectPose::kValueCount; ++k) {
        out = writePoseValue(decodeUint32(values + 4 * k), out);
      }
      out = writeLineEnd(out);
      in += ObjectPose::kSize;
    }
    if (++rest == perFrame) rest = 0;
  }
  slot.size = static_cast<std::size_t>(out - slot.text.get());
  return true;
}

void Pipeline::work(unsigned char* input) {
  const auto ring = static_cast<std::int64_t>(slots_.size());
  for (;;) {
    std::int64_t chunk;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stop_ || nextChunk_ == chunkCount_) return;
      chunk = nextChunk_++;
      // The slot is free once the chunk that used it before has been written.
      drained_.wait(lock, [&] { return stop_ || chunk < writtenChunks_ + ring; });
      if (stop_) return;
    }
    Slot& slot = slotOf(chunk);
    const bool complete = format(chunk, input, slot);
    std::unique_lock<std::mutex> lock(mutex_);
    slot.chunk = chunk;
    slot.complete = complete;
    slot.ready = true;
    writeReadyChunks(lock);
  }
}

void Pipeline::writeReadyChunks(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;  // the writing worker will find this chunk too
  writing_ = true;
  for (;;) {
    const std::int64_t chunk = writtenChunks_;
    Slot& slot = slotOf(chunk);
    if (stop_ || chunk == chunkCount_ || !slot.ready || slot.chunk != chunk) break;
    lock.unlock();
    const bool written = slot.complete && write_(context_, slot.text.get(), slot.size);
    lock.lock();
    slot.ready = false;
    if (written) {
      unitsWritten_ = chunkEnd(chunk);
      writtenChunks_ = chunk + 1;
    } else {
      stop_ = true;  // nothing after this chunk goes out
    }
    drained_.notify_all();
  }
  writing_ = false;
  drained_.notify_all();
}

std::int64_t Pipeline::run(WriteText write, void* context) {
  write_ = write;
  context_ = context;
  // Input buffers are made here, so that running out of memory shows on the
  // calling thread and not inside a worker.
  const std::size_t inputSize = static_cast<std::size_t>(frames_.unitsPerChunk) * ObjectPose::kSize;
  std::vector<std::unique_ptr<unsigned char[]>> inputs(frames_.workers);
  for (auto& input : inputs) input.reset(new unsigned char[inputSize]);

  // Room for every thread first: nothing may throw once one is running.
  std::vector<std::thread> workers;
  workers.reserve(frames_.workers);
  for (unsigned w = 0; w < frames_.workers; ++w) {
    try {
      workers.emplace_back([this, input = inputs[w].get()] { work(input); });
    } catch (...) {
      // No thread to be had, or no memory for its start (std::system_error,
      // std::bad_alloc): go on with fewer.
      break;
    }
  }

  // The workers write as they go; this thread waits for the end.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait(lock, [&] { return workers.empty() || ((stop_ || writtenChunks_ == chunkCount_) && !writing_); });
    stop_ = true;
  }
  drained_.notify_all();
  for (std::thread& worker : workers) worker.join();
  return unitsWritten_;
}

}  // namespace

std::int64_t defaultUnitsPerChunk(unsigned workers) {
  constexpr std::int64_t kMostUnits = 2048;
  constexpr std::int64_t kRingBudget = std::int64_t{8} << 20;
  const std::int64_t fitting =
      kRingBudget / static_cast<std::int64_t>(ringSize(workers) * kMaxPoseLine);
  return fitting < kMostUnits ? (fitting > 0 ? fitting : 1) : kMostUnits;
}

std::int64_t writeFramesInParallel(InputFile& motion, const ParallelFrames& frames,
                                   WriteText write, void* context) {
  if (frames.frameCount <= 0) return 0;
  Pipeline pipeline(motion, frames);
  return pipeline.run(write, context);
}

}  // namespace tolvak
