#include "convert/dump_frames.h"

#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace tolvak {
namespace {

constexpr char kEndOfInput = 0x1A;
constexpr int kValues = ObjectPose::kValueCount;
static_assert(kValues == kPoseValues);
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Most bytes of the motion file one run may give: 6,553 pose lines. With
// 512 KiB of text a run and up to 8 workers, the ring of 10 runs then
// stays at 10 MiB whatever the lines hold (4 MiB with 2 workers).
constexpr std::size_t kRunOutput = std::size_t{512} << 10;

// What a line of the frame sections holds, by its place alone.
enum class Role { kEmpty, kFrameValue, kPose };

// Walks the lines of the frame sections from a given one, knowing each
// line's place within its frame (N + 2 lines) without a division per line.
class LinePlace {
 public:
  LinePlace(std::int32_t objectCount, std::int64_t line)
      : linesPerFrame_(std::int64_t{objectCount} + 2), place_(line % linesPerFrame_) {}

  Role role() const { return place_ == 0 ? Role::kEmpty : place_ == 1 ? Role::kFrameValue : Role::kPose; }
  std::int32_t object() const { return static_cast<std::int32_t>(place_ - 2); }  // for a pose line
  std::size_t bytes() const {
    return place_ == 0 ? 0 : place_ == 1 ? 4 : ObjectPose::kSize;
  }
  void next() {
    if (++place_ == linesPerFrame_) place_ = 0;
  }

 private:
  std::int64_t linesPerFrame_;
  std::int64_t place_;
};

// One run of lines: its text as read, and the bytes made of it.
struct Run {
  std::unique_ptr<char[]> text;
  std::unique_ptr<char[]> bytes;
  std::int64_t firstLine = 0;
  std::int64_t lines = 0;
  std::uint64_t textStart = 0;
  std::size_t textSize = 0;
  std::size_t byteSize = 0;
  bool ready = false;         // parsed, not yet written

  // Records before these (counted within the run) did not yet have their
  // slot set by a line of this run: the writer fills those values in.
  std::int64_t frameFirstSet = kNever;
  std::int64_t poseFirstSet[kValues];
  // The slots' values at the end of the run, where the run set them.
  float frameLast = 0;
  float poseLast[kValues] = {};
  DumpLineScan last;
};

void put(float value, char* at) { encodeFloat32(value, reinterpret_cast<unsigned char*>(at)); }

// What a worker does: every line of the run through the reading rules, and the
// bytes of the frame values and poses they give.
void parseRun(const FrameSections& sections, Run& run) {
  for (std::int64_t& first : run.poseFirstSet) first = kNever;
  run.frameFirstSet = kNever;
  bool frameSet = false;
  bool poseSet[kValues] = {};
  std::int64_t frameRecords = 0;
  std::int64_t poseRecords = 0;
  char* p = run.text.get();
  char* const textEnd = p + run.textSize;
  char* out = run.bytes.get();
  DumpLineScan scan;
  float values[kPoseValues];
  LinePlace place(sections.objectCount, run.firstLine);
  for (std::int64_t t = 0; t < run.lines; ++t, place.next()) {
    const Role role = place.role();
    int parsed;
    // Pose lines as the writer prints them take the short way; the run's
    // last line always goes through the full rules, since the sequential
    // reader may go on from its results.
    const char* const written =
        role == Role::kPose && t + 1 < run.lines ? scanWrittenPoseLine(p, textEnd, values) : nullptr;
    if (written != nullptr) {
      parsed = kPoseValues;
      p += written - p;
    } else {
      char* const lineFeed = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(textEnd - p)));
      char* const lineEnd = dropCarriageReturns(p, lineFeed);
      scan.begin();
      if (lineEnd != p) scan.take(p, lineEnd, true);
      scan.end();
      p = lineFeed + 1;
      parsed = scan.floatCount();
      for (int k = 0; k < parsed; ++k) values[k] = scan.floatAt(k);
    }

    switch (role) {
      case Role::kEmpty:
        break;
      case Role::kFrameValue:
        if (parsed > 0) {
          run.frameLast = values[0];
          if (!frameSet) run.frameFirstSet = frameRecords;
          frameSet = true;
        }
        put(frameSet ? run.frameLast : 0.0f, out);
        out += 4;
        ++frameRecords;
        break;
      case Role::kPose: {
        for (int k = 0; k < parsed; ++k) {
          run.poseLast[k] = values[k];
          if (!poseSet[k]) run.poseFirstSet[k] = poseRecords;
          poseSet[k] = true;
        }
        std::memcpy(out + ObjectPose::kNameCopyOffset,
                    sections.names + std::size_t{ObjectName::kSize} * place.object(),
                    ObjectName::kSize);
        for (int k = 0; k < kValues; ++k) {
          put(poseSet[k] ? run.poseLast[k] : 0.0f, out + ObjectPose::kValuesOffset + 4 * k);
        }
        out += ObjectPose::kSize;
        ++poseRecords;
        break;
      }
    }
  }
  run.byteSize = static_cast<std::size_t>(out - run.bytes.get());
  run.last = scan;
}

// What the writer does before a run goes out: the values its first records
// take from the runs before it, then the slots as they stand after it.
void settle(std::int32_t objectCount, Run& run, SectionProgress& progress) {
  std::int64_t poseUnset = 0;
  for (std::int64_t first : run.poseFirstSet) poseUnset = first > poseUnset ? first : poseUnset;
  std::int64_t frameRecords = 0;
  std::int64_t poseRecords = 0;
  char* out = run.bytes.get();
  LinePlace place(objectCount, run.firstLine);
  for (std::int64_t t = 0; t < run.lines && (frameRecords < run.frameFirstSet || poseRecords < poseUnset);
       ++t, place.next()) {
    switch (place.role()) {
      case Role::kEmpty:
        break;
      case Role::kFrameValue:
        if (frameRecords < run.frameFirstSet) put(progress.frameSlot, out);
        out += 4;
        ++frameRecords;
        break;
      case Role::kPose:
        for (int k = 0; k < kValues; ++k) {
          if (poseRecords < run.poseFirstSet[k]) {
            put(progress.poseSlots[k], out + ObjectPose::kValuesOffset + 4 * k);
          }
        }
        out += ObjectPose::kSize;
        ++poseRecords;
        break;
    }
  }
  if (run.frameFirstSet != kNever) progress.frameSlot = run.frameLast;
  for (int k = 0; k < kValues; ++k) {
    if (run.poseFirstSet[k] != kNever) progress.poseSlots[k] = run.poseLast[k];
  }
}

// The reading thread cuts the input into runs of whole lines; the workers
// parse them, and whichever worker finds the next run in order parsed
// writes it, and every parsed run after it, so that the reading thread
// does nothing but read and no worker waits for another.
class Sections {
 public:
  Sections(InputFile& source, const FrameSections& sections, SectionProgress& progress, WriteBytes write,
           void* context)
      : source_(source), sections_(sections), progress_(progress), write_(write), context_(context),
        runs_(std::size_t{sections.workers} + 2) {
    for (Run& run : runs_) {
      run.text.reset(new char[sections.runBytes]);
      run.bytes.reset(new char[kRunOutput]);
    }
  }

  void run();

 private:
  // Reads and cuts the next run into `run`; false when no whole line is
  // left to take here.
  bool prepare(Run& run);
  void work();
  // After a worker parsed a run: writes the runs ready in order, unless
  // another worker is at it.
  void writeReadyRuns(std::unique_lock<std::mutex>& lock);
  Run& slot(std::int64_t run) { return runs_[static_cast<std::size_t>(run % static_cast<std::int64_t>(runs_.size()))]; }

  InputFile& source_;
  const FrameSections& sections_;
  SectionProgress& progress_;  // the writing worker's alone while it writes
  const WriteBytes write_;
  void* const context_;
  std::vector<Run> runs_;

  // The reading side.
  std::uint64_t readOffset_ = 0;
  std::int64_t linesCut_ = 0;
  bool inputStops_ = false;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable submitted_;  // a run to parse, or the end
  std::condition_variable written_;    // a slot of the ring free again
  std::int64_t submittedRuns_ = 0;
  std::int64_t takenRuns_ = 0;
  std::int64_t writtenRuns_ = 0;       // written, or dropped after a failed write
  bool writing_ = false;               // a worker is writing
  bool writeFailed_ = false;
  bool stop_ = false;
};

bool Sections::prepare(Run& run) {
  if (inputStops_ || linesCut_ == sections_.lineCount) return false;
  char* const text = run.text.get();
  const std::int64_t got = source_.readAt(readOffset_, text, sections_.runBytes);
  if (got <= 0) return false;  // the end, or an error the sequential reader meets again
  std::size_t size = static_cast<std::size_t>(got);
  if (const void* stop = std::memchr(text, kEndOfInput, size)) {
    size = static_cast<std::size_t>(static_cast<const char*>(stop) - text);
    inputStops_ = true;
  }
  // Whole lines only, as many as the sections still have, and no more than
  // one run's bytes.
  const char* p = text;
  const char* const end = text + size;
  std::int64_t lines = 0;
  std::size_t bytes = 0;
  for (LinePlace place(sections_.objectCount, linesCut_); linesCut_ + lines < sections_.lineCount; place.next()) {
    const void* lineFeed = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lineFeed == nullptr || bytes + place.bytes() > kRunOutput) break;
    bytes += place.bytes();
    ++lines;
    p = static_cast<const char*>(lineFeed) + 1;
  }
  if (lines == 0) {
    inputStops_ = true;  // a line longer than a run, or the input's last line
    return false;
  }
  run.firstLine = linesCut_;
  run.lines = lines;
  run.textStart = readOffset_;
  run.textSize = static_cast<std::size_t>(p - text);
  linesCut_ += lines;
  readOffset_ += run.textSize;
  return true;
}

void Sections::work() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    submitted_.wait(lock, [&] { return stop_ || takenRuns_ < submittedRuns_; });
    if (takenRuns_ == submittedRuns_) return;  // stopped, nothing left
    Run& run = slot(takenRuns_++);
    lock.unlock();
    parseRun(sections_, run);
    lock.lock();
    run.ready = true;
    writeReadyRuns(lock);
  }
}

void Sections::writeReadyRuns(std::unique_lock<std::mutex>& lock) {
  if (writing_) return;  // the writing worker will find this run too
  writing_ = true;
  while (writtenRuns_ < submittedRuns_ && slot(writtenRuns_).ready) {
    Run& next = slot(writtenRuns_);
    const bool failed = writeFailed_;
    lock.unlock();
    // After a failed write nothing more is written; the runs in flight are
    // parsed and dropped.
    bool wrote = false;
    if (!failed) {
      settle(sections_.objectCount, next, progress_);
      wrote = write_(context_, next.bytes.get(), next.byteSize);
      if (wrote) {
        progress_.lines = next.firstLine + next.lines;
        progress_.offset = next.textStart + next.textSize;
        progress_.last = next.last;
      }
    }
    lock.lock();
    if (!failed && !wrote) writeFailed_ = true;
    next.ready = false;
    ++writtenRuns_;
    written_.notify_one();
  }
  writing_ = false;
  written_.notify_one();
}

void Sections::run() {
  readOffset_ = progress_.offset;
  linesCut_ = progress_.lines;

  // Room for every thread first: nothing may throw once one is running.
  std::vector<std::thread> workers;
  workers.reserve(sections_.workers);
  for (unsigned w = 0; w < sections_.workers; ++w) {
    try {
      workers.emplace_back([this] { work(); });
    } catch (...) {
      // No thread to be had, or no memory for its start (std::system_error,
      // std::bad_alloc): go on with fewer.
      break;
    }
  }

  const auto ring = static_cast<std::int64_t>(runs_.size());
  if (!workers.empty()) {
    for (;;) {
      std::int64_t submitted;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        written_.wait(lock, [&] { return writeFailed_ || submittedRuns_ - writtenRuns_ < ring; });
        if (writeFailed_) break;
        submitted = submittedRuns_;
      }
      // The slot's last run is written: it is the reading side's until submitted.
      Run& run = slot(submitted);
      if (!prepare(run)) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        run.ready = false;
        ++submittedRuns_;
      }
      submitted_.notify_one();
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    written_.wait(lock, [&] { return writtenRuns_ == submittedRuns_ && !writing_; });
    stop_ = true;
    if (writeFailed_) progress_.writeFailed = true;
  }
  submitted_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace

void parseFrameSections(InputFile& source, const FrameSections& sections,
                        SectionProgress& progress, WriteBytes write, void* context) {
  if (sections.lineCount <= progress.lines || sections.workers < 2) return;
  std::unique_ptr<Sections> parser;
  try {
    parser.reset(new Sections(source, sections, progress, write, context));
  } catch (const std::bad_alloc&) {
    return;  // no room for the runs: the sequential reader does it all
  }
  parser->run();
}

}  // namespace tolvak
