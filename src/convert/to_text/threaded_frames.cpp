#include "convert/to_text/threaded_frames.h"

#include <memory>
#include <vector>

#include "convert/pipeline/ordered_work.h"
#include "convert/to_text/section_text.h"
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

// One buffer of the ring: a chunk's text.
struct Slot {
  std::unique_ptr<char[]> text;
  std::size_t size = 0;
  std::int64_t chunk = 0;
  bool complete = false;  // all of the chunk's bytes were read
};

// Cut: the next chunk's number. Produce: read its bytes and format them.
// Emit: write the text.
class FormatFrames final : public OrderedSteps {
 public:
  FormatFrames(InputFile& motion, const ThreadedFrames& frames, OutputSink out)
      : motion_(motion), frames_(frames), out_(out),
        units_(frames.frameCount * (std::int64_t{frames.objectCount} + 1)),
        chunkCount_((units_ + frames.unitsPerChunk - 1) / frames.unitsPerChunk) {}

  void makeRoom(unsigned workers, std::size_t slots) override {
    slots_.clear();
    inputs_.clear();
    const auto units = static_cast<std::size_t>(frames_.unitsPerChunk);
    std::vector<Slot>(slots).swap(slots_);
    for (Slot& slot : slots_) slot.text.reset(new char[units * kMaxPoseLine]);
    std::vector<std::unique_ptr<unsigned char[]>>(workers).swap(inputs_);
    for (auto& input : inputs_) input.reset(new unsigned char[units * ObjectPose::kSize]);
  }

  bool cut(std::size_t slot) noexcept override {
    if (nextChunk_ == chunkCount_) return false;
    slots_[slot].chunk = nextChunk_++;
    return true;
  }

  void produce(std::size_t slot, unsigned worker) noexcept override {
    Slot& s = slots_[slot];
    s.complete = format(s, inputs_[worker].get());
  }

  bool emit(std::size_t slot) noexcept override {
    const Slot& s = slots_[slot];
    if (!s.complete) return false;
    if (!out_(s.text.get(), s.size)) {
      prefix_.writeFailed = true;
      return false;
    }
    prefix_.taken = chunkEnd(s.chunk);
    return true;
  }

  // Once the work has run: the units written, and the offset of the last
  // value among them.
  ThreadedPrefix prefix() const {
    ThreadedPrefix prefix = prefix_;
    if (prefix.taken > 0) {
      prefix.resumeAt = static_cast<std::uint64_t>(unitOffset(frames_.objectCount, prefix.taken) - kValueSize);
    }
    return prefix;
  }

 private:
  std::int64_t chunkStart(std::int64_t chunk) const { return chunk * frames_.unitsPerChunk; }
  std::int64_t chunkEnd(std::int64_t chunk) const {
    const std::int64_t end = chunkStart(chunk) + frames_.unitsPerChunk;
    return end < units_ ? end : units_;
  }
  bool format(Slot& slot, unsigned char* input);

  InputFile& motion_;
  const ThreadedFrames frames_;
  const OutputSink out_;
  const std::int64_t units_;
  const std::int64_t chunkCount_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<unsigned char[]>> inputs_;  // by worker
  std::int64_t nextChunk_ = 0;     // the cutting thread's
  ThreadedPrefix prefix_;          // the emitting worker's
};

// Reads the chunk's bytes in one positioned read and formats its units.
// False when the file did not give all of them.
bool FormatFrames::format(Slot& slot, unsigned char* input) {
  const std::int32_t n = frames_.objectCount;
  const std::int64_t first = chunkStart(slot.chunk);
  const std::int64_t end = chunkEnd(slot.chunk);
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
      out = writePoseValues(in + ObjectPose::kValuesOffset, out);
      out = writeLineEnd(out);
      in += ObjectPose::kSize;
    }
    if (++rest == perFrame) rest = 0;
  }
  slot.size = static_cast<std::size_t>(out - slot.text.get());
  return true;
}

}  // namespace

std::int64_t defaultUnitsPerChunk(unsigned workers) {
  constexpr std::int64_t kMostUnits = 2048;
  constexpr std::int64_t kRingBudget = std::int64_t{8} << 20;
  const std::int64_t fitting =
      kRingBudget / static_cast<std::int64_t>(orderedRingSize(workers) * kMaxPoseLine);
  return fitting < kMostUnits ? (fitting > 0 ? fitting : 1) : kMostUnits;
}

ThreadedPrefix writeFramesOnThreads(InputFile& motion, const ThreadedFrames& frames,
                                    OutputSink out) {
  if (frames.frameCount <= 0) return {};
  FormatFrames steps(motion, frames, out);
  runOrderedWork(steps, frames.workers);
  return steps.prefix();
}

}  // namespace tolvak
